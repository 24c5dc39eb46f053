// A burst of 50 small jobs (half ramps, half speed-ups of a 2-s 160x90 clip) sent at once to an
// in-process service, once with the default "max_trabajos" and once with a limit so high that
// every job starts at once. For each: the burst's wall time against 50 times one job alone
// (measured in the same process just before), the most jobs that had children at one moment,
// the peak resident memory growth of the process and its children, and the slowest status
// poll. Each setting runs in a fresh process of its own (this program started again), so the
// memory one burst's threads leave with the allocator does not hide the other's.
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "companion/service.hpp"
#include "engine/jobs/clip_jobs.hpp"
#include "engine/jobs/job_common.hpp"
#include "tests/companion/service_fixture.hpp"
#include "tests/support/clips.hpp"
#include "tests/support/test_job.hpp"

using namespace brindo;
using namespace brindo::testkit;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int BURST = 50;
constexpr int HIGH_LIMIT = 1000;
constexpr int CLIP_FRAMES = 60;  // 2 s at 30 fps
constexpr int SPEED_UP_FRAMES = CLIP_FRAMES / 2;

Json speed_up_body(const fs::path& clip, int n) {
    Json body = Json::object();
    body["hyperlapse_only"] = true;
    body["clip_file_path"] = clip.string();
    body["source_start_frame"] = 0;
    body["source_end_frame"] = CLIP_FRAMES;
    body["source_fps"] = 30;
    body["hyperlapse_speed"] = 2;
    body["custom_name"] = "burst-speed-" + std::to_string(n);
    return body;
}

Json ramp_body(const fs::path& clip, int n) {
    Json body = Json::object();
    body["clip_file_path"] = clip.string();
    body["source_start_frame"] = 0;
    body["source_end_frame"] = CLIP_FRAMES;
    body["source_fps"] = 30;
    body["slow_intensity"] = 50;
    body["smoothness"] = 50;
    body["manual_start_pct"] = 30;
    body["manual_end_pct"] = 60;
    body["custom_name"] = "burst-ramp-" + std::to_string(n);
    return body;
}

struct Resident {
    long self_kb = 0;
    long children_kb = 0;  // every process descended from this one
};

// Resident kilobytes of this process and of its descendants, from /proc.
Resident family_rss() {
    std::map<pid_t, pid_t> parent_of;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // "pid (comm) state ppid ...": the command may hold spaces and parentheses.
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        parent_of[static_cast<pid_t>(std::stol(name))] = ppid;
    }
    std::set<pid_t> family{::getpid()};
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, ppid] : parent_of) {
            if (family.count(ppid) && family.insert(pid).second) grew = true;
        }
    }
    Resident total;
    for (pid_t pid : family) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmRSS:", 0) == 0) {
                (pid == ::getpid() ? total.self_kb : total.children_kb) +=
                    std::atol(line.c_str() + 6);
                break;
            }
        }
    }
    return total;
}

struct Run {
    double seconds = 0;  // from the first post to the last job's end
    int most_with_children = 0;
    long rss_growth_kb = 0;     // peak of the family's RSS over the one before the first post
    long children_peak_kb = 0;  // peak of the descendants alone
    double slowest_poll_ms = 0;
    std::vector<Json> records;  // in posting order
};

// Posts every body at once and waits for all of them, sampling as they work.
Run run_jobs(const std::shared_ptr<ServiceState>& state, unsigned short port,
             const std::vector<Json>& bodies) {
    Run run;
    const Resident before = family_rss();
    const long rss_before = before.self_kb + before.children_kb;
    std::atomic<bool> posted{false};
    std::atomic<bool> sampling{true};
    std::atomic<long> rss_peak{rss_before};
    std::atomic<long> children_peak{0};
    std::atomic<int> most{0};
    std::atomic<Clock::rep> end{0};  // ticks since the start; 0 until every job ended
    const auto start = Clock::now();
    std::thread sampler([&] {
        for (int tick = 0; sampling; ++tick) {
            const bool all_posted = posted;  // read first: jobs posted later are not missed
            const auto jobs = unfinished_jobs(*state->jobs);
            if (all_posted && jobs.empty() && end == 0) end = (Clock::now() - start).count();
            int with_children = 0;
            for (const auto& job : jobs)
                with_children += job->running_children() > 0;
            most = std::max(most.load(), with_children);
            if (tick % 5 == 0) {
                const Resident now = family_rss();
                rss_peak = std::max(rss_peak.load(), now.self_kb + now.children_kb);
                children_peak = std::max(children_peak.load(), now.children_kb);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::vector<std::string> ids;
    for (const Json& body : bodies) {
        const RawResponse r = http_post(port, "/aplicar", to_json_line(body));
        ids.push_back(Json::parse(r.body).at("job_id").get<std::string>());
    }
    posted = true;
    // Poll every unfinished job in turn, as panels do, timing each answer.
    run.records.assign(ids.size(), Json());
    std::size_t left = ids.size();
    while (left > 0) {
        for (std::size_t i = 0; i < ids.size(); ++i) {
            if (!run.records[i].is_null()) continue;
            const auto t0 = Clock::now();
            const RawResponse r = http_get(port, "/estado/" + ids[i]);
            run.slowest_poll_ms =
                std::max(run.slowest_poll_ms,
                         std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            const Json record = Json::parse(r.body);
            if (record.value("status", "") != "running") {
                run.records[i] = record;
                --left;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The sampler notes the end within a few milliseconds; give it that moment.
    while (end == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sampling = false;
    sampler.join();
    run.seconds = std::chrono::duration<double>(Clock::duration(end.load())).count();
    run.most_with_children = most;
    run.rss_growth_kb = rss_peak - rss_before;
    run.children_peak_kb = children_peak;
    return run;
}

// Every job done, its file decodes to the frames it should hold, and jobs with equal bodies
// (but for their names) gave equal records. Returns the problems found.
std::vector<std::string> check(const std::vector<Json>& records) {
    std::vector<std::string> problems;
    std::optional<Json> first_ramp;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const Json& record = records[i];
        if (record.value("status", "") != "done") {
            problems.push_back("job " + std::to_string(i) + ": " + to_json_line(record));
            continue;
        }
        Json result = record.at("result");
        const fs::path file = result.at("render_path").get<std::string>();
        const StreamInfo* video = nullptr;
        const ProbeInfo info = probe(file);
        video = info.video();
        const bool speed_up = i % 2 == 1;
        const long long frames = video ? video->frames : 0;
        if (speed_up ? std::abs(frames - SPEED_UP_FRAMES) > 2 : frames <= CLIP_FRAMES) {
            problems.push_back("job " + std::to_string(i) + ": " + std::to_string(frames) +
                               " frames in " + file.string());
        }
        if (!speed_up) {
            result["render_path"] = nullptr;
            if (!first_ramp) first_ramp = result;
            if (result != *first_ramp)
                problems.push_back("ramp job " + std::to_string(i) + " differs from the first");
        }
        fs::remove(file);
    }
    return problems;
}

// One setting in a process of its own: prints one line of JSON with its figures.
int measure(const fs::path& clip, int limit) {
    TempDir home;
    // The renders folder is fixed the first time it is asked for: make it ours first. The
    // temporary folder too: another companion's start-up sweep (a test run on this machine,
    // say) removes every temporary file of ours it finds in the shared one.
    ::setenv("HOME", home.path().c_str(), 1);
    fs::create_directory(home / "tmp");
    ::setenv("TMPDIR", (home / "tmp").c_str(), 1);
    if (RENDERS_DIR() != renders_dir_for_home(home.path())) return 2;
    ServiceOptions options;
    options.run_job = run_clip_job;
    options.config_path = home / "config.json";
    if (limit > 0) std::ofstream(options.config_path) << "{\"max_trabajos\": " << limit << "}";
    auto state = std::make_shared<ServiceState>(options);
    const unsigned short port = start_service(state);

    // One job of each kind alone, after one of each to warm the caches, just before the burst
    // and again just after it (the mean of the two evens out a machine whose load drifts);
    // the burst is half of each, so 50 jobs alone take 25 times each kind's time.
    double ramp_alone = 0, speed_up_alone = 0;
    std::vector<Json> alone_records;
    const auto alone = [&](int round) {
        const Run ramp = run_jobs(state, port, {ramp_body(clip, 1000 + round)});
        const Run speed_up = run_jobs(state, port, {speed_up_body(clip, 1000 + round)});
        if (round > 0) {
            ramp_alone += ramp.seconds / 2;
            speed_up_alone += speed_up.seconds / 2;
        }
        alone_records.push_back(ramp.records[0]);
        alone_records.push_back(speed_up.records[0]);
    };
    alone(0);
    alone(1);
    std::vector<Json> bodies;
    for (int i = 0; i < BURST; ++i)
        bodies.push_back(i % 2 ? speed_up_body(clip, i) : ramp_body(clip, i));
    const Run burst = run_jobs(state, port, bodies);
    alone(2);
    std::vector<std::string> problems = check(alone_records);
    for (const std::string& problem : check(burst.records))
        problems.push_back(problem);

    Json figures = Json::object();
    figures["ramp_alone"] = ramp_alone;
    figures["speed_up_alone"] = speed_up_alone;
    figures["burst"] = burst.seconds;
    figures["most_with_children"] = burst.most_with_children;
    figures["rss_growth_kb"] = burst.rss_growth_kb;
    figures["children_peak_kb"] = burst.children_peak_kb;
    figures["slowest_poll_ms"] = burst.slowest_poll_ms;
    figures["problems"] = problems;
    std::printf("%s\n", to_json_line(figures).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--measure")
        return measure(argv[2], std::atoi(argv[3]));

    TempDir media;
    const fs::path clip = media / "tiny.mp4";
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=30:duration=2", "-c:v", "libx264",
            "-preset", "ultrafast", "-pix_fmt", "yuv420p", clip.string()});
    const std::string self = fs::read_symlink("/proc/self/exe").string();

    const struct {
        const char* label;
        int limit;  // 0: no setting, the default
    } settings[] = {{"max_trabajos 1000", HIGH_LIMIT}, {"default max_trabajos", 0}};
    std::vector<Json> results;
    for (const auto& setting : settings) {
        const ProcessResult run =
            run_process(job(), {self, "--measure", clip.string(), std::to_string(setting.limit)});
        if (run.exit_status != 0) {
            std::fprintf(stderr, "%s: exit %d\n%s", setting.label, run.exit_status,
                         run.err.c_str());
            return 1;
        }
        // The figures are the last line; nothing else should print, but be sure.
        std::string out = run.out;
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        results.push_back(Json::parse(out.substr(out.rfind('\n') + 1)));
    }

    std::printf(
        "%d jobs at once (half ramps, half speed-ups, 2-s 160x90 clip), in-process "
        "service, %u cores\n",
        BURST, std::thread::hardware_concurrency());
    std::printf("%-22s %8s %8s %7s %10s %9s %11s %14s %10s\n", "", "ramp 1x", "speed 1x", "burst",
                "burst/50x1", "most busy", "RSS growth", "children peak", "worst poll");
    bool ok = true;
    for (std::size_t i = 0; i < results.size(); ++i) {
        const Json& r = results[i];
        const double ramp = r.at("ramp_alone"), speed_up = r.at("speed_up_alone");
        const double fifty_alone = BURST / 2 * (ramp + speed_up);
        std::printf(
            "%-22s %7.2fs %7.2fs %6.1fs %10.2f %9d %8.0f MB %11.0f MB %7.1f ms\n",
            settings[i].label, ramp, speed_up, r.at("burst").get<double>(),
            r.at("burst").get<double>() / fifty_alone, r.at("most_with_children").get<int>(),
            r.at("rss_growth_kb").get<double>() / 1024,
            r.at("children_peak_kb").get<double>() / 1024, r.at("slowest_poll_ms").get<double>());
        for (const auto& problem : r.at("problems")) {
            std::fprintf(stderr, "%s: %s\n", settings[i].label, problem.get<std::string>().c_str());
            ok = false;
        }
    }
    const Json& high = results[0];
    const Json& limited = results[1];
    if (limited.at("most_with_children").get<int>() > DEFAULT_MAX_WORKING_JOBS) {
        std::fprintf(stderr, "more than %d jobs worked at once under the default\n",
                     DEFAULT_MAX_WORKING_JOBS);
        ok = false;
    }
    std::printf(
        "high limit -> default: burst time %.2f, peak RSS growth %.2f, children peak %.2f, "
        "worst poll %.2f\n",
        limited.at("burst").get<double>() / high.at("burst").get<double>(),
        limited.at("rss_growth_kb").get<double>() / high.at("rss_growth_kb").get<double>(),
        limited.at("children_peak_kb").get<double>() / high.at("children_peak_kb").get<double>(),
        limited.at("slowest_poll_ms").get<double>() / high.at("slowest_poll_ms").get<double>());
    return ok ? 0 : 1;
}
