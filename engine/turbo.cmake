# Turbo selection and the client of the credits backend.
target_sources(engine PRIVATE backend_client.cpp ai_ramp_selector.cpp)
target_link_libraries(engine PUBLIC CURL::libcurl)
