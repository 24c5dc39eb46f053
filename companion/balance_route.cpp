#include "companion/balance_route.hpp"

#include "engine/selection/backend_client.hpp"

namespace brindo {
namespace {

constexpr const char* ACTIVATION_CODE_PARAM = "activation_code";
constexpr const char* REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

int _hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Length of the well-formed UTF-8 sequence at `pos`, or of its longest valid prefix as a
// negative number (at least one byte), so each maximal invalid subpart becomes one U+FFFD.
int _utf8_sequence(const std::string& bytes, std::size_t pos) {
    const auto lead = static_cast<unsigned char>(bytes[pos]);
    if (lead < 0x80) return 1;
    int length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong forms
        if (lead == 0xED) high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // no overlong forms
        if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
        return -1;
    }
    for (int k = 1; k < length; ++k) {
        if (pos + k >= bytes.size()) return -k;
        const auto c = static_cast<unsigned char>(bytes[pos + k]);
        const unsigned char lo = k == 1 ? low : 0x80;
        const unsigned char hi = k == 1 ? high : 0xBF;
        if (c < lo || c > hi) return -k;
    }
    return length;
}

std::string _replace_invalid_utf8(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const int length = _utf8_sequence(bytes, pos);
        if (length > 0) {
            out.append(bytes, pos, static_cast<std::size_t>(length));
            pos += static_cast<std::size_t>(length);
        } else {
            out += REPLACEMENT_CHARACTER;
            pos += static_cast<std::size_t>(-length);
        }
    }
    return out;
}

}  // namespace

std::string decode_query_component(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            bytes += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && _hex_value(text[i + 1]) >= 0 &&
                   _hex_value(text[i + 2]) >= 0) {
            bytes += static_cast<char>(_hex_value(text[i + 1]) * 16 + _hex_value(text[i + 2]));
            i += 2;
        } else {
            bytes += text[i];
        }
    }
    return _replace_invalid_utf8(bytes);
}

std::string query_parameter(std::string_view query, std::string_view name) {
    std::size_t start = 0;
    while (start <= query.size()) {
        const std::size_t amp = query.find('&', start);
        const std::string_view field = query.substr(
            start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        const std::size_t eq = field.find('=');
        if (eq != std::string_view::npos && eq + 1 < field.size() &&
            decode_query_component(field.substr(0, eq)) == name) {
            return decode_query_component(field.substr(eq + 1));
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return "";
}

HttpReply balance_route(const std::string& query) {
    const std::string code = query_parameter(query, ACTIVATION_CODE_PARAM);
    const std::optional<Json> credits = code.empty() ? std::nullopt : get_balance(code);
    Json body = Json::object();
    body["ok"] = true;
    body["credits_remaining"] = credits.value_or(Json(nullptr));
    return _send_json(200, body);
}

}  // namespace brindo
