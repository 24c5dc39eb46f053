/*
 * Looks up request headers by name without regard to case and builds JSON replies.
 */
#include "companion/http_message.hpp"

#include "engine/sys/os.hpp"

namespace brindo {

// With repeated headers the first one wins; a header that is present but empty gives "" and not
// nullopt.
std::optional<std::string> HttpRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (os::iequals(key, name)) return value;
    }
    return std::nullopt;
}

std::size_t HttpRequest::header_count(const std::string& name) const {
    std::size_t count = 0;
    for (const auto& [key, value] : headers)
        count += os::iequals(key, name) ? 1 : 0;
    return count;
}

HttpReply _send_json(int status, const Json& body) {
    // Serialised first because Content-Length needs its size in bytes, read before the text is
    // moved into the reply.
    std::string text = to_json_line(body);
    return {status,
            {{"Content-Type", "application/json"},
             {"Content-Length", std::to_string(text.size())},
             {"Access-Control-Allow-Origin", "*"}},
            std::move(text),
            std::nullopt};
}

}  // namespace brindo
