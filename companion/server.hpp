// The socket side of the service: listen on the loopback address, read each connection's one
// request within the time and size limits, answer it through the routing, close.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "companion/service.hpp"

namespace brindo {

// Binds host:port (0 picks a free port) and serves each connection on a thread of its own,
// forever. `on_listening` runs once the socket listens, with the bound port. Throws when
// the socket cannot be opened.
void serve(const std::string& host, unsigned short port, std::shared_ptr<ServiceState> state,
           const std::function<void(unsigned short)>& on_listening);

}  // namespace brindo
