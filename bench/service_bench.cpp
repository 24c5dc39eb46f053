// Status polls and pings while speed-up jobs render: polls must never wait for job work.
// Prints throughput and latency percentiles idle and under load, and their ratios.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "companion/service.hpp"
#include "engine/jobs/clip_jobs.hpp"
#include "engine/jobs/job_common.hpp"
#include "tests/companion/service_fixture.hpp"
#include "tests/support/clips.hpp"

using namespace brindo;
using namespace brindo::testkit;
using Clock = std::chrono::steady_clock;

namespace {

struct Figures {
    double per_second = 0;
    double p50_ms = 0;
    double p99_ms = 0;
    double max_ms = 0;
};

// Sorts its own copy, so the caller's list keeps its order, and interpolates between the two
// nearest ranks. With 2000 samples p99 gives k = 1999 * 0.99 = 1979.01, so the result lies one
// hundredth of the way from v[1979] to v[1980]. The sample list must not be empty.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const double k = (static_cast<double>(v.size()) - 1) * p / 100.0;
    const auto lo = static_cast<std::size_t>(k);
    // At p = 100 lo is already the last index; the cap keeps hi inside the list.
    const std::size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (k - static_cast<double>(lo));
}

// Fires `count` requests from a thread of its own, alternating a status poll and a ping.
Figures fire(unsigned short port, const std::string& job_id, int count) {
    std::vector<double> latencies;
    latencies.reserve(static_cast<std::size_t>(count));
    bool all_ok = true;
    const auto start = Clock::now();
    // The thread writes latencies and all_ok through references without a lock. That holds because
    // this function touches neither between the start of the thread and join().
    std::thread client([&] {
        for (int i = 0; i < count; ++i) {
            const auto t0 = Clock::now();
            // Even turns poll the job and odd turns ping, so 2000 requests are 1000 of each, and
            // the percentiles cover both kinds together.
            const RawResponse r =
                i % 2 ? http_get(port, "/ping") : http_get(port, "/estado/" + job_id);
            latencies.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            all_ok = all_ok && r.status == 200;
        }
    });
    client.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // A failed request is only reported: its latency stays in the figures and the run goes on.
    if (!all_ok) std::fprintf(stderr, "some requests failed\n");
    return {count / seconds, percentile(latencies, 50), percentile(latencies, 99),
            *std::max_element(latencies.begin(), latencies.end())};
}

void print(const char* label, const Figures& f) {
    std::printf("%-22s %8.0f req/s   p50 %6.3f ms   p99 %6.3f ms   max %7.3f ms\n", label,
                f.per_second, f.p50_ms, f.p99_ms, f.max_ms);
}

}  // namespace

int main() {
    TempDir media;
    // A 720p clip long enough that two speed-up renders outlast the polling.
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=30:duration=40", "-c:v", "libx264",
            "-preset", "ultrafast", (media / "bench.mp4").string()});

    auto state = std::make_shared<ServiceState>(default_service_options());
    const unsigned short port = start_service(state);
    const int count = 2000;

    // The status poll needs a job id that the service knows, so a first job is posted for the idle
    // round. Waiting for it to end keeps its work out of the idle figures.
    const std::string idle_id =
        Json::parse(http_post(port, "/aplicar", "[]").body).at("job_id").get<std::string>();
    wait_for_job(port, idle_id);
    const Figures idle = fire(port, idle_id, count);

    Json body = Json::object();
    body["hyperlapse_only"] = true;
    body["clip_file_path"] = (media / "bench.mp4").string();
    body["source_start_frame"] = 0;
    // 40 seconds at 30 fps make 1200 frames, so the job covers the whole clip.
    body["source_end_frame"] = 1200;
    body["source_fps"] = 30;
    body["hyperlapse_speed"] = 2;
    std::vector<std::string> jobs;
    for (int i = 0; i < 2; ++i) {
        jobs.push_back(Json::parse(http_post(port, "/aplicar", to_json_line(body)).body)
                           .at("job_id")
                           .get<std::string>());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let both encoders get going
    const Figures loaded = fire(port, jobs[0], count);
    // Asked right after the polling and before any printing, so that it tells whether the polled
    // job outlasted the requests.
    const std::string status =
        Json::parse(http_get(port, "/estado/" + jobs[0]).body).at("status").get<std::string>();

    std::printf("%d requests (status polls and pings alternating), one client thread\n", count);
    print("idle", idle);
    print("two jobs rendering", loaded);
    // A throughput ratio below 1 or a latency ratio above 1 means that the service answered more
    // slowly under load.
    std::printf("loaded/idle: throughput %.2f, p50 %.2f, p99 %.2f\n",
                loaded.per_second / idle.per_second, loaded.p50_ms / idle.p50_ms,
                loaded.p99_ms / idle.p99_ms);
    std::printf("job still %s when polling ended (must be running for a fair figure)\n",
                status.c_str());
    // Both renders read the clip in the temporary folder, so each is waited for before a normal
    // return lets that folder go. The rendered files are removed one by one by the path in each
    // job's result.
    for (const auto& id : jobs) {
        const Json done = wait_for_job(port, id);
        if (done.value("status", "") != "done") {
            std::fprintf(stderr, "job %s ended %s\n", id.c_str(), done.dump().c_str());
            return 1;
        }
        std::filesystem::remove(done.at("result").at("render_path").get<std::string>());
    }
    return 0;
}
