// The service's routes: a pure function from one request (method, target, headers, body) to
// its answer. Accepting a job starts its thread; nothing else here has side effects beyond
// the settings file.
#pragma once

#include <memory>

#include "companion/http_message.hpp"
#include "companion/service.hpp"

namespace brindo {

// Turns one request into its answer. Throws NoAnswer (or anything else) when the request
// must end without an answer.
HttpReply route_request(const HttpRequest& request, const std::shared_ptr<ServiceState>& state);

}  // namespace brindo
