/*
 * Writes JSON values and numbers as text. The line writer and the indented writer each walk
 * containers recursively, appending to one shared output string, and hand everything else to a
 * common scalar writer, which uses format_double for fractions. Strings are decoded one code point
 * at a time and escaped again on the way out. Each nesting level costs a stack frame, so the depth
 * of a value bounds how much stack writing it takes.
 */
#include "engine/base/json_text.hpp"

#include "engine/base/utf8.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace brindo {
namespace {

// `unit` is one UTF-16 code unit; %04x pads to the four digits JSON requires but would not shorten
// a larger value, so callers split anything above 0xFFFF first.
void append_u_escape(std::string& out, unsigned unit) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u%04x", unit);
    out += buf;
}

void write_string(std::string& out, std::string_view s, bool ascii) {
    out += '"';
    std::size_t i = 0;
    while (i < s.size()) {
        // A bad byte is written as U+FFFD on its own, like the writer always did.
        const Utf8Sequence seq = utf8_sequence_at(s, i);
        const char32_t cp = seq.code_point;
        // Stepping one byte past a bad one, not a whole sequence, lets decoding pick up again at
        // the very next byte.
        i += seq.valid ? seq.length : 1;
        switch (cp) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\b':
                out += "\\b";
                continue;
            case '\f':
                out += "\\f";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            default:
                break;
        }
        // Control characters without a short escape must be escaped in either mode, or the text
        // would not be valid JSON.
        if (cp < 0x20 || (ascii && cp == 0x7F)) {
            append_u_escape(out, cp);
        } else if (cp < 0x80 || !ascii) {
            append_utf8(out, cp);
        } else if (cp < 0x10000) {
            append_u_escape(out, cp);
        } else {
            // The 20 bits left after subtracting 0x10000 are split into two halves of ten. U+1F600
            // leaves 0xF600, whose halves 0x3D and 0x200 give the units d83d and de00.
            const char32_t v = cp - 0x10000;
            append_u_escape(out, 0xD800 + (v >> 10));
            append_u_escape(out, 0xDC00 + (v & 0x3FF));
        }
    }
    out += '"';
}

void write_scalar(std::string& out, const Json& v, bool ascii) {
    switch (v.type()) {
        case Json::value_t::null:
            out += "null";
            break;
        case Json::value_t::boolean:
            out += v.get<bool>() ? "true" : "false";
            break;
        case Json::value_t::number_integer:
            out += std::to_string(v.get<std::int64_t>());
            break;
        case Json::value_t::number_unsigned:
            out += std::to_string(v.get<std::uint64_t>());
            break;
        case Json::value_t::number_float: {
            const double d = v.get<double>();
            out += std::isfinite(d) ? format_double(d) : "null";
            break;
        }
        case Json::value_t::string:
            write_string(out, v.get_ref<const std::string&>(), ascii);
            break;
        default:
            out += "null";
            break;  // binary and discarded values never occur here
    }
}

void write_line(std::string& out, const Json& v, bool ascii) {
    if (v.is_object()) {
        out += '{';
        bool first = true;
        for (const auto& [key, item] : v.items()) {
            if (!first) out += ", ";
            first = false;
            write_string(out, key, ascii);
            out += ": ";
            write_line(out, item, ascii);
        }
        out += '}';
    } else if (v.is_array()) {
        out += '[';
        bool first = true;
        for (const auto& item : v) {
            if (!first) out += ", ";
            first = false;
            write_line(out, item, ascii);
        }
        out += ']';
    } else {
        write_scalar(out, v, ascii);
    }
}

void write_indented(std::string& out, const Json& v, int indent, int level) {
    const bool object = v.is_object();
    // Empty containers and scalars stay on the current line; returning here also means the code
    // below has at least one member to write.
    if ((!object && !v.is_array()) || v.empty()) {
        if (object) {
            out += "{}";
        } else if (v.is_array()) {
            out += "[]";
        } else {
            write_scalar(out, v, true);
        }
        return;
    }
    const std::string inner(static_cast<std::size_t>(indent * (level + 1)), ' ');
    out += object ? "{\n" : "[\n";
    bool first = true;
    for (const auto& [key, item] : v.items()) {
        if (!first) out += ",\n";
        first = false;
        out += inner;
        if (object) {
            write_string(out, key, true);
            out += ": ";
        }
        write_indented(out, item, indent, level + 1);
    }
    out += '\n';
    out += std::string(static_cast<std::size_t>(indent * level), ' ');
    out += object ? '}' : ']';
}

}  // namespace

std::string format_double(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // Scientific form gives the shortest round-trip digits and the decimal exponent.
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const std::size_t e_pos = sci.find('e');
    std::string_view mantissa = sci.substr(0, e_pos);
    const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
    std::string sign;
    if (!mantissa.empty() && mantissa.front() == '-') {
        sign = "-";
        mantissa.remove_prefix(1);
    }
    // The digits are gathered without their point, which is placed anew below: 29.97 arrives as
    // 2.997e+01, giving digits 2997 and exponent 1, so two digits go before the point.
    std::string digits;
    for (char c : mantissa) {
        if (c != '.') digits += c;
    }
    // Plain notation covers exponents from -4 to 15; outside that range a single digit is written
    // without a point, and the exponent has at least two digits, as in 1e-05.
    if (exponent < -4 || exponent >= 16) {
        std::string out = sign + digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        char exp_buf[16];
        std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exponent < 0 ? '-' : '+',
                      std::abs(exponent));
        return out + exp_buf;
    }
    // 0.00025 has digits 25 and exponent -4, so three zeros stand between the point and the
    // digits.
    if (exponent < 0) {
        return sign + "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    }
    const auto int_len = static_cast<std::size_t>(exponent + 1);
    // An integer part longer than the digits is filled with zeros, and .0 marks the value as a
    // float: 1500 has digits 15 and exponent 3, giving 1500.0.
    if (digits.size() <= int_len) {
        return sign + digits + std::string(int_len - digits.size(), '0') + ".0";
    }
    return sign + digits.substr(0, int_len) + "." + digits.substr(int_len);
}

std::string format_fixed(double value, int decimals) {
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

std::string format_seconds(double seconds) {
    // Rounding to nine decimals first absorbs float noise; the cut then keeps the point and four
    // digits.
    std::string text = format_fixed(seconds, 9);
    const auto point = text.find('.');
    text.resize(point + 5);
    // A tiny negative such as -0.00001 is cut to -0.0000; with no other digit left, the sign is
    // dropped.
    if (text.find_first_not_of("-0.") == std::string::npos && text.front() == '-') text.erase(0, 1);
    return text;
}

double round_decimals(double value, int decimals) {
    // Going through decimal text rounds the stored binary value: 2.675 to two decimals gives 2.67,
    // because the nearest double lies just below 2.675.
    return std::strtod(format_fixed(value, decimals).c_str(), nullptr);
}

std::string format_number(const Json& number) {
    // is_number_integer() holds for unsigned values too, so large ones keep every digit instead of
    // passing through a double.
    if (number.is_number_integer()) return to_json_line(number);
    return format_double(number.get<double>());
}

std::string to_json_line(const Json& value, bool ascii) {
    std::string out;
    write_line(out, value, ascii);
    return out;
}

std::string to_json_indented(const Json& value, int indent) {
    std::string out;
    write_indented(out, value, indent, 0);
    return out;
}

bool json_truthy(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return false;
        case Json::value_t::boolean:
            return value.get<bool>();
        case Json::value_t::number_integer:
            return value.get<std::int64_t>() != 0;
        case Json::value_t::number_unsigned:
            return value.get<std::uint64_t>() != 0;
        case Json::value_t::number_float:
            return value.get<double>() != 0.0;
        case Json::value_t::string:
            return !value.get_ref<const std::string&>().empty();
        case Json::value_t::array:
        case Json::value_t::object:
            return !value.empty();
        default:
            return true;
    }
}

}  // namespace brindo
