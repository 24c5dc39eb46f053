// An in-process service on a free loopback port, for tests that speak real HTTP to it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "companion/server.hpp"
#include "engine/base/json_text.hpp"
#include "tests/support/clips.hpp"
#include "tests/support/http_client.hpp"

namespace brindo::testkit {

// Starts serve() on its own thread and returns the bound port. The serving thread runs until
// the test process ends, like the real program's.
unsigned short start_service(const std::shared_ptr<ServiceState>& state);

// Polls "/estado/<id>" until the job leaves "running" (or about 60 s pass) and returns the body.
Json wait_for_job(unsigned short port, const std::string& job_id);

// A service with the real clip jobs, its settings file in `media`, a made 1-s clip and a
// temporary folder of its own: a companion starting elsewhere on the machine sweeps the shared
// one by name, and tests count what the jobs leave in it.
class RealJobService : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // Posts a job body to "/aplicar" and returns the job's id.
    std::string post_job(const Json& body);

    TempDir media, tmp;
    std::filesystem::path clip;
    std::string old_tmp;
    std::shared_ptr<ServiceState> state;
    unsigned short port = 0;
};

}  // namespace brindo::testkit
