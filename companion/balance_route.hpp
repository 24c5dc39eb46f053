// GET "/balance": the credits left for the Turbo code the panel passes in the query.
#pragma once

#include <string>
#include <string_view>

#include "companion/http_message.hpp"

namespace brindo {

// A query field's name or value as text: "+" is a space and percent escapes are bytes of
// UTF-8, where each invalid sequence becomes U+FFFD. A malformed escape stays as written.
std::string decode_query_component(std::string_view text);

// The first non-empty value of `name` in a query split at "&" and at each field's first
// "="; fields without "=" or with an empty value are skipped. "" when there is none.
std::string query_parameter(std::string_view query, std::string_view name);

// Always 200 with `ok` true and `credits_remaining` (null without a code, when the backend
// refuses the code or cannot be reached). An empty code never reaches the backend. A
// backend that takes the query and then stalls or answers garbage makes this throw, so the
// connection ends unanswered.
HttpReply balance_route(const std::string& query);

}  // namespace brindo
