# Ramp planning and rendering: speed curves, the multi-ramp plan, the variable-speed region
# render, the multi-ramp assembly and the preview command's planning.
target_sources(engine PRIVATE
    speed_curves.cpp
    render_plan.cpp
    region_render.cpp
    assembly.cpp
    preview.cpp
)
