// One HTTP request and its answer as plain records, apart from any socket, so that routes are
// functions of the request.
#pragma once

#include <cstdint>
#include <filesystem>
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
    std::size_t header_count(const std::string& name) const;
};

// A stretch of a file sent as an answer's body. The server reads it while it writes it, so a
// render of hundreds of MB never sits in memory.
struct FileBody {
    std::filesystem::path path;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// An answer; `headers` are those after the server and date headers, in order. With `file`, the
// body is that stretch of the file (and `body` stays empty); the headers already give its
// length.
struct HttpReply {
    int status = 200;
    Headers headers;
    std::string body;
    std::optional<FileBody> file;
};

// Thrown by a route that cannot answer: the connection is then closed without an answer.
class NoAnswer : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The envelope of every JSON answer: status, body text and the three headers in order.
HttpReply _send_json(int status, const Json& body);

}  // namespace brindo
