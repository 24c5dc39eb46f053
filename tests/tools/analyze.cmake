brindo_test(analyze_tool_test analyze_test.cpp LABELS slow)
target_compile_definitions(analyze_tool_test PRIVATE BRINDO_ANALYZE="$<TARGET_FILE:brindo-analyze>")
add_dependencies(analyze_tool_test brindo-analyze)
