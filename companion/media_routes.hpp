// Routes that read media for the panel: what a clip file holds ("/medio") and a finished job's
// render, streamed with byte ranges so a browser's video element can play and seek it
// ("/render/<id>").
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "companion/http_message.hpp"
#include "companion/service.hpp"

namespace brindo {

// GET "/medio" with the raw query text: the clip's rate, frame count, size and whether it has
// sound. Reads only regular files, never their pictures' contents for the answer.
HttpReply media_facts_route(const std::string& query);

// GET "/render/<id>" with the value of the request's Range header, if any.
HttpReply render_route(const std::string& path, const std::optional<std::string>& range,
                       ServiceState& state);

// The value of the query parameter `name` ("a=1&b=2"), percent-decoded ('+' reads as a space,
// as in a form); absent when the query lacks it or its escapes are broken.
std::optional<std::string> query_parameter(const std::string& query, const std::string& name);

// What a Range header asks of a file of `size` bytes.
struct ByteRange {
    enum class Kind { whole, part, unsatisfiable } kind = Kind::whole;
    std::uint64_t first = 0;
    std::uint64_t length = 0;
};
ByteRange parse_byte_range(const std::optional<std::string>& header, std::uint64_t size);

}  // namespace brindo
