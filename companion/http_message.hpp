// One HTTP request and its answer as plain records, apart from any socket, so that routes are
// functions of the request.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/json_text.hpp"

namespace brindo {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;
    std::string target;
    Headers headers;
    std::string body;
    std::optional<std::string> header(const std::string& name) const;  // case-insensitive
};

// An answer; `headers` are those after the server and date headers, in order.
struct HttpReply {
    int status = 200;
    Headers headers;
    std::string body;
};

// Thrown by a route that cannot answer: the connection is then closed without an answer.
class NoAnswer : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The envelope of every JSON answer: status, body text and the three headers in order.
HttpReply _send_json(int status, const Json& body);

}  // namespace brindo
