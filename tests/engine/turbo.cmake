# Turbo selection, the credits backend client and the balance route, against a fake backend.
target_sources(test_support PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/fake_backend.cpp)
brindo_test(backend_client_test backend_client_test.cpp)
brindo_test(ai_ramp_selector_test ai_ramp_selector_test.cpp)
brindo_test(balance_test
    ${PROJECT_SOURCE_DIR}/tests/companion/balance_test.cpp
    ${PROJECT_SOURCE_DIR}/tests/companion/service_fixture.cpp)
target_link_libraries(balance_test PRIVATE companion_service)
