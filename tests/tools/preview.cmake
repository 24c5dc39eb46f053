brindo_test(preview_tool_test preview_test.cpp LABELS slow)
target_compile_definitions(preview_tool_test PRIVATE BRINDO_PREVIEW="$<TARGET_FILE:brindo-preview>")
add_dependencies(preview_tool_test brindo-preview)
