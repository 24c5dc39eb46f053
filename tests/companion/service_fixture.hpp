// An in-process service on a free loopback port, for tests that speak real HTTP to it.
#pragma once

#include <memory>

#include "companion/server.hpp"
#include "engine/base/json_text.hpp"
#include "tests/support/http_client.hpp"

namespace brindo::testkit {

// Starts serve() on its own thread and returns the bound port. The serving thread runs until
// the test process ends, like the real program's.
unsigned short start_service(const std::shared_ptr<ServiceState>& state);

// Polls "/estado/<id>" until the job leaves "running" (or about 60 s pass) and returns the body.
Json wait_for_job(unsigned short port, const std::string& job_id);

}  // namespace brindo::testkit
