/*
 * Opens a new loopback connection for each request, reads until the connection ends and only then
 * splits the bytes into status line, headers and body. The GET and POST helpers just build the
 * request text and hand it to send_raw. The body is kept as it came, so a chunked answer would
 * still hold its chunk sizes.
 */
#include "tests/support/http_client.hpp"

#include <utility>  // Boost 1.74 asio uses std::exchange without including it

#include <strings.h>
#include <boost/asio.hpp>

namespace brindo::testkit {
namespace asio = boost::asio;

std::optional<std::string> RawResponse::header(const std::string& name) const {
    // The first match wins; repeated headers have to be read from the list itself.
    for (const auto& [k, v] : headers) {
        if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    }
    return std::nullopt;
}

RawResponse send_raw(unsigned short port, const std::string& request) {
    asio::io_context ioc;
    asio::ip::tcp::socket sock(ioc);
    sock.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(sock, asio::buffer(request));
    RawResponse r;
    boost::system::error_code ec;
    char buf[8192];
    for (;;) {
        const std::size_t n = sock.read_some(asio::buffer(buf), ec);
        r.raw.append(buf, n);
        // End of stream arrives as an error code too, so a normal close ends the loop, after any
        // bytes read have been kept.
        if (ec) break;
    }
    if (r.raw.empty()) return r;
    r.answered = true;
    const auto head_end = r.raw.find("\r\n\r\n");
    const std::string head = r.raw.substr(0, head_end);
    r.body = head_end == std::string::npos ? "" : r.raw.substr(head_end + 4);
    std::size_t pos = head.find("\r\n");
    r.status_line = head.substr(0, pos);
    // In "HTTP/1.0 200 OK" the code sits at offsets 9 to 11; a line of 12 characters or fewer
    // leaves status at 0.
    if (r.status_line.size() > 12) r.status = std::stoi(r.status_line.substr(9, 3));
    // pos stands on the line break before a header. The last header has none after it, because
    // head stops at the blank line, so next becomes npos and ends the loop.
    while (pos != std::string::npos) {
        const std::size_t next = head.find("\r\n", pos + 2);
        const std::string line =
            head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
            std::string value = line.substr(colon + 1);
            if (!value.empty() && value.front() == ' ') value.erase(0, 1);
            r.headers.emplace_back(line.substr(0, colon), value);
        }
        pos = next;
    }
    return r;
}

RawResponse http_get(unsigned short port, const std::string& target) {
    return send_raw(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\n\r\n");
}

RawResponse http_post(unsigned short port, const std::string& target, const std::string& body) {
    return send_raw(port, "POST " + target +
                              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body);
}

}  // namespace brindo::testkit
