/*
 * Fixes the exact text produced for JSON values and numbers, along with the rules for truthiness,
 * UTF-8 validity and shortening long quoted text. Most tests compare whole strings, so a changed
 * separator, escape or digit fails them. Numbers are covered by several formatters with different
 * rounding: shortest round trip, fixed decimals, and seconds that are cut.
 */
#include "engine/base/json_text.hpp"

#include "engine/base/utf8.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace brindo {
namespace {

TEST(JsonText, DoublesAreShortestRoundTripWithADecimal) {
    // Plain notation covers magnitudes from 1e-4 up to just below 1e16; outside that the exponent
    // has a sign and at least two digits, as in 1e-05. Whole values keep ".0", and negative zero
    // keeps its sign.
    const struct {
        double value;
        const char* text;
    } rows[] = {
        {2.0, "2.0"},
        {0.25, "0.25"},
        {29.97, "29.97"},
        {30000.0 / 1001.0, "29.97002997002997"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1e-4, "0.0001"},
        {1e-5, "1e-05"},
        {1.5e-7, "1.5e-07"},
        {1e16, "1e+16"},
        {9999999999999998.0, "9999999999999998.0"},
        {1.5e20, "1.5e+20"},
        {-0.5, "-0.5"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {123456.789, "123456.789"},
        {1e100, "1e+100"},
        {5e-324, "5e-324"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(format_double(row.value), row.text) << row.text;
}

TEST(JsonText, FixedAndRoundedDecimalsFollowTheExactBinaryValue) {
    EXPECT_EQ(format_fixed(2.5, 4), "2.5000");
    EXPECT_EQ(format_fixed(0.0, 4), "0.0000");
    EXPECT_EQ(format_fixed(1.0 / 3.0, 6), "0.333333");
    EXPECT_EQ(round_decimals(2.675, 2), 2.67);  // 2.675 is stored just below the tie
    EXPECT_EQ(round_decimals(0.125, 2), 0.12);  // an exact tie goes to even
    // 0.375 is also an exact tie; its even neighbour is 0.38, so this one goes up where 0.125 goes
    // down.
    EXPECT_EQ(round_decimals(0.375, 2), 0.38);
}

TEST(JsonText, EncoderSecondsAreCutToFourDecimals) {
    // Cutting differs from rounding at 11/30 = 0.36666..., which gives 0.3666 and not 0.3667.
    // Negative zero loses its sign here, unlike in format_double.
    const struct {
        double seconds;
        const char* text;
    } rows[] = {
        {2.5, "2.5000"},
        {0.0, "0.0000"},
        {11.0 / 30.0, "0.3666"},
        {10.0 / 30.0, "0.3333"},
        {0.1 * 3, "0.3000"},
        {30000.0 / 1001.0, "29.9700"},
        {1001.0 / 30000.0, "0.0333"},
        {12345.67891, "12345.6789"},
        {-0.0, "0.0000"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(format_seconds(row.seconds), row.text) << row.text;
}

TEST(JsonText, OneLineWithProtocolSeparatorsAndKeyOrder) {
    Json v = Json::object();
    v["ok"] = true;
    // The integer 4 and the double 4.0 must stay distinct in the output, and zeta must stay ahead
    // of alpha, so sorting the keys would fail.
    v["zeta"] = 4;
    v["alpha"] = 4.0;
    v["list"] = Json::array({1, 2.5, nullptr, "x"});
    v["empty"] = Json::object();
    EXPECT_EQ(to_json_line(v),
              R"({"ok": true, "zeta": 4, "alpha": 4.0, "list": [1, 2.5, null, "x"], "empty": {}})");
}

TEST(JsonText, AsciiEscapesMatchTheCommonScriptingForm) {
    // The last four bytes encode U+1F3AC, which is above U+FFFF and so needs the surrogate pair
    // d83c, dfac in ASCII form.
    const Json s = "a\"b\\c\n\t\x01\x7f\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xac";
    EXPECT_EQ(to_json_line(s), R"("a\"b\\c\n\t\u0001\u007f\u00e9\u20ac\ud83c\udfac")");
    // With false, DEL and the multi-byte characters pass through raw, while quotes, backslashes
    // and control characters below 0x20 are still escaped.
    EXPECT_EQ(to_json_line(s, false),
              "\"a\\\"b\\\\c\\n\\t\\u0001\x7f\xc3\xa9\xe2\x82\xac\xf0\x9f\x8e\xac\"");
}

TEST(JsonText, NonFiniteNumbersBecomeNull) {
    EXPECT_EQ(to_json_line(Json::array({std::numeric_limits<double>::infinity()})), "[null]");
}

TEST(JsonText, IndentedSettingsForm) {
    Json v = Json::parse(R"({"language": "es", "nested": {"a": [1, 2], "b": {}}, "c": []})");
    // Empty containers stay on one line as {} or [], and no newline follows the last brace.
    EXPECT_EQ(to_json_indented(v),
              "{\n  \"language\": \"es\",\n  \"nested\": {\n    \"a\": [\n      1,\n      2\n"
              "    ],\n    \"b\": {}\n  },\n  \"c\": []\n}");
    EXPECT_EQ(to_json_indented(Json::object()), "{}");
}

TEST(JsonText, NumbersKeepTheirReceivedKind) {
    const Json body = Json::parse(R"({"a": 4, "b": 4.0, "c": 29.97, "d": -3})");
    EXPECT_EQ(format_number(body["a"]), "4");
    EXPECT_EQ(format_number(body["b"]), "4.0");
    EXPECT_EQ(format_number(body["c"]), "29.97");
    EXPECT_EQ(format_number(body["d"]), "-3");
}

TEST(JsonText, TruthRule) {
    for (const char* falsy : {"null", "false", "0", "0.0", "\"\"", "[]", "{}"}) {
        EXPECT_FALSE(json_truthy(Json::parse(falsy))) << falsy;
    }
    // Only emptiness counts for strings and containers, so "0" and [0] are true although their
    // content looks like zero.
    for (const char* truthy : {"true", "1", "-0.5", "\"0\"", "[0]", "{\"a\": null}"}) {
        EXPECT_TRUE(json_truthy(Json::parse(truthy))) << truthy;
    }
}

TEST(JsonText, Utf8Validity) {
    EXPECT_TRUE(is_valid_utf8("plain \xc3\xa9 \xef\xbf\xbd"));
    // The lead byte 0xC3 promises one more byte, and the text ends before it.
    EXPECT_FALSE(is_valid_utf8("bad \xc3"));
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // an encoded surrogate
}

}  // namespace
}  // namespace brindo

namespace brindo {
namespace {

TEST(QuotedText, LongOutsideTextIsCutOnACharacterBoundary) {
    const std::string long_name = std::string(999, 'a') + "\xc3\xb1\xc3\xb1";  // ... + "ññ"
    EXPECT_EQ(quoted_text("short"), "short");
    EXPECT_EQ(quoted_text(std::string(1000, 'x')), std::string(1000, 'x'));
    EXPECT_EQ(quoted_text(std::string(1001, 'x')), std::string(1000, 'x') + "...");
    // Byte 1000 falls inside the first ñ, which is kept whole, so 1001 bytes precede the dots.
    EXPECT_EQ(quoted_text(long_name), std::string(999, 'a') + "\xc3\xb1...");
    EXPECT_EQ(quoted_text(std::string(8 << 20, 'p')).size(), 1003u);
}

}  // namespace
}  // namespace brindo
