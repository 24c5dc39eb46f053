// A burst of jobs against the real service: at most "max_trabajos" work at a time, the rest
// wait in order, and a cancel at any moment leaves the renders folder agreeing with the record.
#include "companion/job_table.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "companion/service.hpp"
#include "engine/jobs/clip_jobs.hpp"
#include "engine/jobs/job_common.hpp"
#include "tests/companion/service_fixture.hpp"
#include "tests/support/clips.hpp"
#include "tests/support/job_bodies.hpp"

namespace brindo {
namespace {
namespace fs = std::filesystem;
using namespace brindo::testkit;
using Clock = std::chrono::steady_clock;

Json speed_up_body(const fs::path& clip, const std::string& name) {
    Json extra = Json::object();
    extra["custom_name"] = name;
    return speed_up_job_body(clip, 0, 30, 2, extra);
}

// A manual ramp: the cheap cut pass, then a render.
Json ramp_body(const fs::path& clip, const std::string& name) {
    Json extra = Json::parse(R"({"manual_start_pct": 30, "manual_end_pct": 60})");
    extra["custom_name"] = name;
    return ramp_job_body(clip, 0, 30, extra);
}

// The renders folder's files whose name holds `name`.
std::vector<fs::path> renders_named(const std::string& name) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(RENDERS_DIR(), ec)) {
        if (entry.path().filename().string().find(name) != std::string::npos) {
            found.push_back(entry.path());
        }
    }
    return found;
}

class JobQueue : public RealJobService {
  protected:
    void set_max_jobs(int n) {
        std::ofstream(media / "config.json") << "{\"max_trabajos\": " << n << "}";
    }
    // How many jobs have an encoder (or any child) running right now.
    int jobs_with_children() {
        int n = 0;
        for (const auto& job : unfinished_jobs(*state->jobs))
            n += job->running_children() > 0;
        return n;
    }
};

TEST_F(JobQueue, ABurstWorksAtMostTheSettingsNumberOfJobsAtATime) {
    constexpr int LIMIT = 3;
    constexpr int JOBS = 20;
    set_max_jobs(LIMIT);
    const std::string name = "burst-" + std::to_string(::getpid()) + "-";

    std::atomic<bool> sampling{true};
    std::atomic<int> most{0};
    std::thread sampler([&] {
        while (sampling) {
            most = std::max(most.load(), jobs_with_children());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::vector<std::string> ids;
    for (int i = 0; i < JOBS; ++i) {
        const std::string own = name + std::to_string(i) + "_";
        ids.push_back(post_job(i % 2 ? speed_up_body(clip, own) : ramp_body(clip, own)));
    }
    // Accepted at once, as running; the last ones wait for their turn.
    EXPECT_EQ(http_get(port, "/estado/" + ids.back()).body, R"({"ok": true, "status": "running"})");
    EXPECT_EQ(http_get(port, "/progreso/" + ids.back()).body,
              R"({"ok": true, "stage": "en espera", "fraction": 0.0, "eta_seconds": null})");
    // A waiting job cancelled ends at once and never starts.
    const std::string cancelled = ids[JOBS - 2];
    EXPECT_EQ(http_post(port, "/cancelar/" + cancelled, "").status, 200);
    EXPECT_EQ(http_get(port, "/estado/" + cancelled).body,
              R"({"ok": true, "status": "error", "error": "Trabajo cancelado"})");

    // Status polls are answered while the jobs work.
    double slowest_poll = 0;
    for (int i = 0; i < 20; ++i) {
        const auto t0 = Clock::now();
        EXPECT_EQ(http_get(port, "/estado/" + ids[i]).status, 200);
        slowest_poll =
            std::max(slowest_poll, std::chrono::duration<double>(Clock::now() - t0).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    for (int i = 0; i < JOBS; ++i) {
        const Json record = wait_for_job(port, ids[i]);
        if (i == JOBS - 2) continue;
        EXPECT_EQ(record.value("status", ""), "done") << i << ": " << record;
    }
    sampling = false;
    sampler.join();
    EXPECT_LE(most.load(), LIMIT);
    EXPECT_GE(most.load(), 2) << "jobs started together should still work side by side";
    EXPECT_LT(slowest_poll, 2.0) << "a status poll waited for the jobs";
    EXPECT_TRUE(renders_named(name + std::to_string(JOBS - 2) + "_").empty());
    for (int i = 0; i < JOBS; ++i) {
        for (const fs::path& file : renders_named(name + std::to_string(i) + "_"))
            fs::remove(file);
    }
}

TEST(JobQueueSettings, MaxJobsIsAWholeNumberOfAtLeastOne) {
    const struct {
        const char* settings;
        int limit;
    } rows[] = {
        {"{}", DEFAULT_MAX_WORKING_JOBS},
        {R"({"max_trabajos": 1})", 1},
        {R"({"max_trabajos": 4})", 4},
        {R"({"max_trabajos": 0})", DEFAULT_MAX_WORKING_JOBS},
        {R"({"max_trabajos": -3})", DEFAULT_MAX_WORKING_JOBS},
        {R"({"max_trabajos": 2.5})", DEFAULT_MAX_WORKING_JOBS},
        {R"({"max_trabajos": "3"})", DEFAULT_MAX_WORKING_JOBS},
        {"[]", DEFAULT_MAX_WORKING_JOBS},
    };
    for (const auto& row : rows)
        EXPECT_EQ(max_working_jobs(Json::parse(row.settings)), row.limit) << row.settings;
}

// Regression: a speed-up job wrote straight into its final name, so a cancel left an
// unplayable file behind, and a cancel that came as the job ended left a complete render under
// a record that read "Trabajo cancelado".
TEST_F(JobQueue, ACancelAtAnyMomentLeavesTheFolderAsTheRecordSays) {
    const std::string base = "sweep-" + std::to_string(::getpid()) + "-";
    // How long one job takes here, to spread the cancels over its whole life.
    const auto t0 = Clock::now();
    const Json alone = wait_for_job(port, post_job(speed_up_body(clip, base + "alone_")));
    ASSERT_EQ(alone.value("status", ""), "done") << alone;
    const double job_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    for (const fs::path& file : renders_named(base + "alone_"))
        fs::remove(file);

    constexpr int CANCELS = 12;
    int done = 0, cancelled = 0;
    for (int k = 0; k < CANCELS; ++k) {
        const std::string name = base + std::to_string(k) + "_";
        const bool ramp = k % 3 == 2;
        const std::string id = post_job(ramp ? ramp_body(clip, name) : speed_up_body(clip, name));
        std::this_thread::sleep_for(std::chrono::duration<double>(job_seconds * 1.2 * k / CANCELS));
        EXPECT_EQ(http_post(port, "/cancelar/" + id, "").status, 200);
        const Json record = wait_for_job(port, id);
        // The job's thread may still be unwinding: give it a moment to remove its files.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const std::vector<fs::path> files = renders_named(name);
        if (record.value("status", "") == "done") {
            ++done;
            ASSERT_EQ(files.size(), 1u) << k;
            EXPECT_EQ(files[0].string(), record.at("result").at("render_path"));
            const ProbeInfo info = probe(files[0]);
            ASSERT_NE(info.video(), nullptr) << files[0];
            EXPECT_GE(info.video()->frames, 15) << files[0];
            fs::remove(files[0]);
        } else {
            ++cancelled;
            EXPECT_EQ(record.value("error", ""), MSG_JOB_CANCELLED) << record;
            EXPECT_TRUE(files.empty()) << k << ": " << (files.empty() ? "" : files[0].string());
        }
        // Whatever the moment, the job's answer to the cancel never changes afterwards.
        EXPECT_EQ(http_get(port, "/estado/" + id).body.find("\"status\": \"running\""),
                  std::string::npos);
    }
    EXPECT_GT(cancelled, 0);
}

}  // namespace
}  // namespace brindo
