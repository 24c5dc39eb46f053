/*
 * Checks that JSON parsing with a nesting limit refuses deep text through the library's own parse
 * error and otherwise yields the library's own result. Small builders produce text of an exact
 * depth, and one helper turns the outcome into an optional error message that the tests compare.
 */
#include "engine/base/json_read.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace brindo {
namespace {

// Depth counts only the added brackets, so containers inside inner come on top: nested_arrays(2,
// "5") gives [[5]].
std::string nested_arrays(int depth, const std::string& inner = "") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

std::string nested_objects(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i)
        text += "{\"a\": ";
    text += "1";
    return text + std::string(depth, '}');
}

// The parse error text, or nothing when the text was accepted.
std::optional<std::string> refusal(const std::string& text, int max_depth = MAX_JSON_DEPTH) {
    // Only parse errors are turned into text; another exception type escapes and fails the test.
    try {
        parse_json_limited(text, max_depth);
        return std::nullopt;
    } catch (const Json::parse_error& e) {
        return std::string(e.what());
    }
}

TEST(JsonRead, NestingIsCountedAndBoundedWhileParsing) {
    // Arrays and objects share one count, and an empty container counts as a level: 63 arrays
    // around {} make 64 and pass, 64 around {} make 65 and fail. The side-by-side row reaches 64
    // twice, so closing a bracket has to lower the count again.
    const struct {
        const char* label;
        std::string text;
        bool accepted;
    } rows[] = {
        {"a bare number", "5", true},
        {"64 arrays", nested_arrays(64), true},
        {"64 objects", nested_objects(64), true},
        {"63 arrays around one object", nested_arrays(63, "{}"), true},
        {"64 arrays side by side twice",
         nested_arrays(1, nested_arrays(63).append(", ").append(nested_arrays(63))), true},
        {"65 arrays", nested_arrays(65), false},
        {"65 objects", nested_objects(65), false},
        {"64 arrays around one object", nested_arrays(64, "{}"), false},
        // Regression: 20,000 levels used to be parsed whole, and copying or writing the value
        // then ran out of stack.
        {"20,000 arrays", nested_arrays(20000), false},
        {"20,000 objects", nested_objects(20000), false},
        {"20,000 arrays never closed", std::string(20000, '['), false},
        {"not JSON", "{not json", false},
        {"empty text", "", false},
    };
    for (const auto& row : rows) {
        const auto error = refusal(row.text);
        EXPECT_EQ(!error.has_value(), row.accepted) << row.label << ": " << error.value_or("");
    }
}

TEST(JsonRead, TooDeepReadsAsAParseErrorThatSaysWhy) {
    const auto error = refusal(nested_arrays(65));
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error,
              "[json.exception.parse_error.101] parse error: JSON nested deeper than 64 "
              "levels");
    // The message quotes the limit passed in, and a depth equal to that limit is still accepted.
    EXPECT_EQ(refusal(nested_arrays(3), 2).value_or(""),
              "[json.exception.parse_error.101] parse error: JSON nested deeper than 2 levels");
    EXPECT_FALSE(refusal(nested_arrays(2), 2).has_value());
}

TEST(JsonRead, AcceptedTextGivesWhatTheLibraryGives) {
    const std::string text =
        R"({"z": 1, "a": [1.5, 2, "tres", null, true, {"k": []}], "m": {"x": {"y": "\u00f1"}}})";
    const Json parsed = parse_json_limited(text);
    EXPECT_EQ(parsed, Json::parse(text));
    EXPECT_EQ(to_json_line(parsed), to_json_line(Json::parse(text)));  // key order kept
    // The library's equality treats 2 and 2.0 as the same value, so the number kinds are checked
    // separately.
    EXPECT_TRUE(parsed["a"][1].is_number_integer());
    EXPECT_TRUE(parsed["a"][0].is_number_float());
}

}  // namespace
}  // namespace brindo
