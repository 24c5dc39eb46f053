// JSON text in the exact forms the protocol, the settings file and the model payload use,
// plus the number formats that encoder arguments and reports share.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace brindo {

using Json = nlohmann::ordered_json;

// Shortest text that reads back to the same double, always with a decimal point or an
// exponent: 2.0, 0.25, 29.97, 1e-05, 1e+16. NaN and infinities have no JSON form and are
// written as null by the JSON writers.
std::string format_double(double value);

// Fixed-point text with exactly `decimals` decimals, rounded from the exact binary value.
std::string format_fixed(double value, int decimals);

// Seconds for the encoder's -ss and -t: exactly four decimals, cut rather than rounded, so
// that a stretch starting on a frame's time never starts after it (0.36666.. is written
// 0.3666: 0.3667 would skip that frame) and a duration never takes in one frame more.
// Float noise just below a four-decimal value still gives that value (0.29999999999 -> 0.3000).
std::string format_seconds(double seconds);

// Rounds to `decimals` decimals; an exact tie on the binary value goes to the even digit.
double round_decimals(double value, int decimals);

// A JSON number as it was received: integers as plain digits, fractions shortest-form.
std::string format_number(const Json& number);

// One line with ", " and ": " separators. With `ascii`, every non-ASCII character (and DEL)
// becomes a \u escape, surrogate pairs above U+FFFF; without it UTF-8 passes unchanged.
std::string to_json_line(const Json& value, bool ascii = true);

// The settings file form: `indent` spaces per level, one member per line, ASCII only,
// "{}" / "[]" for empty containers, no trailing newline.
std::string to_json_indented(const Json& value, int indent = 2);

// The truth rule of request bodies: absent (null), false, 0, "", [] and {} are false.
bool json_truthy(const Json& value);

}  // namespace brindo
