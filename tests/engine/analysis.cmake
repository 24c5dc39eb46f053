brindo_test(shots_test shots_test.cpp)
brindo_test(finders_test finders_test.cpp)
brindo_test(presets_test presets_test.cpp)
