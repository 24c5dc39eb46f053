/*
 * Answers a balance request from its raw query string. The query is split into fields while still
 * encoded, and only then are names and values decoded, so an escaped "&" or "=" inside a value
 * cannot split it. The code found this way goes to the backend client, and its answer, or null, is
 * wrapped in the JSON reply.
 */
#include "companion/balance_route.hpp"

#include "engine/base/utf8.hpp"
#include "engine/selection/backend_client.hpp"

namespace brindo {
namespace {

constexpr const char* ACTIVATION_CODE_PARAM = "activation_code";

// Returns -1 for a character that is not a hex digit, which the decoder uses to leave a malformed
// escape alone.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string decode_query_component(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            bytes += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            // "%C3%A9" gives the bytes 12 * 16 + 3 = 195 and 10 * 16 + 9 = 169, which together are
            // one character. That is why UTF-8 is checked only once all bytes are gathered.
            bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            bytes += text[i];
        }
    }
    return replace_invalid_utf8(bytes);
}

std::string query_parameter(std::string_view query, std::string_view name) {
    std::size_t start = 0;
    // A query ending in "&" leaves start equal to the size; substr still accepts that and yields
    // one last empty field.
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
