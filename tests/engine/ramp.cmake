brindo_test(ramp_job_test ramp_job_test.cpp
    ${PROJECT_SOURCE_DIR}/tests/companion/service_fixture.cpp LABELS slow)
target_link_libraries(ramp_job_test PRIVATE companion_service)
