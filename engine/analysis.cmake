# Signal analysis and the local moment finders.
target_sources(engine PRIVATE
    analysis.cpp
    shots.cpp
    onsets.cpp
    finders.cpp
    presets.cpp
)
