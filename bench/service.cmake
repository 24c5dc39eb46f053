add_executable(service_bench EXCLUDE_FROM_ALL service_bench.cpp
    ${PROJECT_SOURCE_DIR}/tests/companion/service_fixture.cpp)
target_link_libraries(service_bench PRIVATE companion_service test_support)
add_dependencies(benchmarks service_bench)
