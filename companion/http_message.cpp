#include "companion/http_message.hpp"

#include "engine/sys/os.hpp"

namespace brindo {

std::optional<std::string> HttpRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (os::iequals(key, name)) return value;
    }
    return std::nullopt;
}

HttpReply _send_json(int status, const Json& body) {
    std::string text = to_json_line(body);
    return {status,
            {{"Content-Type", "application/json"},
             {"Content-Length", std::to_string(text.size())},
             {"Access-Control-Allow-Origin", "*"}},
            std::move(text)};
}

}  // namespace brindo
