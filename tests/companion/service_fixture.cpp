/*
 * Runs the real service inside the test process and speaks HTTP to it, so a test needs only the
 * port that `start_service` returns. `RealJobService` points TMPDIR at its own folder before the
 * service starts, then restores it.
 */
#include "tests/companion/service_fixture.hpp"

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "engine/jobs/clip_jobs.hpp"

namespace brindo::testkit {

unsigned short start_service(const std::shared_ptr<ServiceState>& state) {
    auto bound = std::make_shared<std::promise<unsigned short>>();
    auto port = bound->get_future();
    // The thread is detached and outlives this call, so it shares ownership of the promise; port 0
    // lets the system choose a free one.
    std::thread([state, bound] {
        serve("127.0.0.1", 0, state, [bound](unsigned short p) { bound->set_value(p); });
    }).detach();
    return port.get();
}

Json wait_for_job(unsigned short port, const std::string& job_id) {
    Json body;
    // 1200 polls 50 ms apart make the 60 s; after that the body returned still says "running", so
    // callers must check it.
    for (int i = 0; i < 1200; ++i) {
        body = Json::parse(http_get(port, "/estado/" + job_id).body);
        if (body.value("status", "") != "running") return body;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return body;
}

void RealJobService::SetUp() {
    clip = make_test_clip(media.path(), 1.0);
    old_tmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    setenv("TMPDIR", tmp.path().c_str(), 1);
    ServiceOptions options;
    options.run_job = run_clip_job;
    options.config_path = media / "config.json";
    state = std::make_shared<ServiceState>(options);
    port = start_service(state);
}

void RealJobService::TearDown() {
    old_tmp.empty() ? unsetenv("TMPDIR") : setenv("TMPDIR", old_tmp.c_str(), 1);
}

std::string RealJobService::post_job(const Json& body) {
    const RawResponse r = http_post(port, "/aplicar", to_json_line(body));
    EXPECT_EQ(r.status, 202) << r.body;
    return Json::parse(r.body).at("job_id");
}

}  // namespace brindo::testkit
