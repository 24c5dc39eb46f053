brindo_test(speed_curves_test speed_curves_test.cpp)
brindo_test(render_plan_test render_plan_test.cpp)
brindo_test(region_render_test region_render_test.cpp LABELS slow)
brindo_test(assembly_test assembly_test.cpp LABELS slow)
