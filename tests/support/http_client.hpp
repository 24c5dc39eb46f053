// A raw HTTP client for tests: sends exactly the bytes given and reads the whole answer.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brindo::testkit {

struct RawResponse {
    bool answered = false;    // false when the server closed without sending anything
    std::string raw;          // everything the server sent
    std::string status_line;  // "HTTP/1.0 200 OK"
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    std::string body;
    std::optional<std::string> header(const std::string& name) const;
};

// Connects to 127.0.0.1:port, writes `request` verbatim, reads until the server closes.
RawResponse send_raw(unsigned short port, const std::string& request);

// A GET / POST with the given target (and body for POST) in the panel's plain form.
RawResponse http_get(unsigned short port, const std::string& target);
RawResponse http_post(unsigned short port, const std::string& target, const std::string& body);

}  // namespace brindo::testkit
