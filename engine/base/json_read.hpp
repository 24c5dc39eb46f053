// Reading JSON that comes from outside the program (request bodies, the settings file, other
// programs' files) with a bound on how deeply it nests.
#pragma once

#include <string_view>

#include "engine/base/json_text.hpp"

namespace brindo {

// Deep enough for every document the program reads or writes, shallow enough that copying,
// writing or destroying a value never needs much stack.
inline constexpr int MAX_JSON_DEPTH = 64;

// Parses `text` as Json::parse does, refusing a document with more than `max_depth` arrays
// and objects nested inside each other (a bare number or string has depth 0, "[]" depth 1).
// Depth is counted while the parser runs, so a refused document is never built in memory.
// Throws Json::parse_error for text that is not JSON and for a document nested too deeply
// alike, so callers that treat invalid JSON one way treat a too-deep document the same.
Json parse_json_limited(std::string_view text, int max_depth = MAX_JSON_DEPTH);

}  // namespace brindo
