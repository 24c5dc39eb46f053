// A whole AUTO ramp job (default 1080p30, 20 s, a motion burst) under the frames engine, which
// reads the range once and writes its output in one pass: wall time of the job and of each
// stage, against
// - the encoder floor: x264 alone encoding as many frames as the output holds, read from a
//   raw file of those very frames, with the job's settings;
// - a plain re-encode of the range;
// - the trim-and-pieces pipeline the one pass replaced (trimmed clip, each piece encoded on
//   its own, the frames engine for ramps, the join), on the same plan;
// then the same body asked for its plan first ("solo_plan"), and the peak memory of this
// process and its children during the job. Each of those jobs reads the range itself; last,
// the way an editor goes through the companion, whose jobs keep what a read found for the
// next: a plan, a plan again after a change, then the render.
//
// Usage: ramp_job_bench [WIDTH HEIGHT SECONDS]
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "engine/base/steps.hpp"
#include "engine/jobs/job_common.hpp"
#include "engine/jobs/ramp_job.hpp"
#include "engine/jobs/ramp_job_internal.hpp"
#include "engine/sys/answer_store.hpp"
#include "engine/sys/os.hpp"
#include "engine/sys/process.hpp"
#include "engine/sys/temp_files.hpp"
#include "tests/support/clips.hpp"
#include "tests/support/job_bodies.hpp"
#include "tests/support/test_job.hpp"

using namespace brindo;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

template <typename F>
double timed(F f) {
    const auto t0 = Clock::now();
    f();
    return seconds(Clock::now() - t0);
}

// Resident memory of a process and all its descendants, in kilobytes.
long long tree_rss_kb(pid_t pid) {
    long long total = 0;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) total += std::stoll(line.substr(6));
    }
    std::ifstream tasks("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                        "/children");
    for (pid_t child; tasks >> child;)
        total += tree_rss_kb(child);
    // Children of the job's other threads hang off those threads.
    const std::string task_dir = "/proc/" + std::to_string(pid) + "/task";
    if (pid == getpid()) {
        for (const auto& entry : std::filesystem::directory_iterator(task_dir)) {
            const std::string tid = entry.path().filename().string();
            if (tid == std::to_string(pid)) continue;
            std::ifstream more(entry.path() / "children");
            for (pid_t child; more >> child;)
                total += tree_rss_kb(child);
        }
    }
    return total;
}

// CPU seconds used so far by this process and by its children that have ended.
std::pair<double, double> cpu_seconds() {
    const auto of = [](int who) {
        rusage u{};
        getrusage(who, &u);
        return u.ru_utime.tv_sec + u.ru_stime.tv_sec +
               (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    };
    return {of(RUSAGE_SELF), of(RUSAGE_CHILDREN)};
}

// Samples the tree's memory every few milliseconds while it lives; peak() is the largest.
class PeakMemory {
  public:
    PeakMemory()
        : thread_([this] {
              while (!stop_) {
                  const long long tree = tree_rss_kb(getpid());
                  if (tree > peak_) {
                      peak_ = tree;
                      own_at_peak_ = own_rss_kb();
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          }) {}
    ~PeakMemory() { finish(); }
    long long finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return peak_;
    }
    // This process's own share of the peak.
    long long own_at_peak() const { return own_at_peak_; }

  private:
    static long long own_rss_kb() {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
        return 0;
    }
    std::atomic<bool> stop_{false};
    std::atomic<long long> peak_{0};
    std::atomic<long long> own_at_peak_{0};
    std::thread thread_;
};

}  // namespace

int main(int argc, char** argv) {
    // As the companion does at its start.
    os::limit_allocator_heaps();
    const int width = argc > 3 ? std::atoi(argv[1]) : 1920;
    const int height = argc > 3 ? std::atoi(argv[2]) : 1080;
    const int length = argc > 3 ? std::atoi(argv[3]) : 20;
    const int frames = length * 30;
    testkit::TempDir media;
    const auto clip = media / "bursts.mp4";
    // A still background with a textured box that sweeps the frame in the clip's middle.
    const int box = height * 2 / 9;
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    const double burst = length / 2.0 - 1.0;
    testkit::ffmpeg(
        {"-filter_complex",
         "color=c=0x303030:s=" + size + ":r=30:d=" + std::to_string(length) +
             "[bg];testsrc2=s=" + std::to_string(box) + "x" + std::to_string(box) +
             ":r=30:d=" + std::to_string(length) + "[fg];[bg][fg]overlay=x='if(between(t," +
             std::to_string(burst) + "," + std::to_string(burst + 2) + "),mod(t*" +
             std::to_string(width) + "," + std::to_string(width - box) +
             "),100)':y=" + std::to_string(height / 2 - box / 2) + ":shortest=1",
         "-c:v", "libx264", "-preset", "fast", "-crf", "16", "-pix_fmt", "yuv420p", clip.string()});
    std::printf("clip: %s, %d s at 30 fps\n", size.c_str(), length);

    std::mutex lock;
    std::vector<std::pair<std::string, double>> steps;
    set_step_timer([&](const std::string& name, Clock::time_point a, Clock::time_point b) {
        std::lock_guard guard(lock);
        steps.emplace_back(name, seconds(b - a));
    });
    Json body = testkit::ramp_job_body(clip, 0, frames, {{"slow_intensity", 70}});
    Json result;
    PeakMemory memory;
    const auto [self_before, children_before] = cpu_seconds();
    const double one_pass = timed(
        [&] { result = generate_ramp_for_clip(testkit::job(), ramp_params_from_body(body)); });
    const auto [self_after, children_after] = cpu_seconds();
    const long long peak_kb = memory.finish();
    set_step_timer(nullptr);
    const std::string render = result.at("render_path").get<std::string>();
    std::printf(
        "one pass: %zu ramps, wall %.2f s, peak memory of the process and its children "
        "%.0f MB\n",
        result["ramps"].size(), one_pass, peak_kb / 1024.0);
    std::printf("  of which this process %.0f MB, its children %.0f MB\n",
                memory.own_at_peak() / 1024.0, (peak_kb - memory.own_at_peak()) / 1024.0);
    std::printf("  CPU: %.1f s in the process, %.1f s in its children, on %u cores\n",
                self_after - self_before, children_after - children_before,
                std::thread::hardware_concurrency());
    for (const auto& [name, s] : steps) {
        if (name == "ramp job" || name == "make output name") continue;
        std::printf("  %-24s %7.3f s\n", name.c_str(), s);
    }

    // The encoder floor: the output's own frames, decoded beforehand, encoded alone.
    const testkit::ProbeInfo out = testkit::probe(render);
    const long long out_frames = out.video() ? out.video()->frames : 0;
    const auto raw = media / "frames.yuv";
    testkit::ffmpeg({"-i", render, "-f", "rawvideo", "-pix_fmt", "yuv420p", raw.string()});
    const double floor_children_before = cpu_seconds().second;
    const double floor = timed([&] {
        testkit::ffmpeg({"-f",         "rawvideo",
                         "-pix_fmt",   "yuv420p",
                         "-s",         size,
                         "-framerate", "30",
                         "-i",         raw.string(),
                         "-an",        "-c:v",
                         "libx264",    "-preset",
                         "fast",       "-crf",
                         "16",         "-pix_fmt",
                         "yuv420p",    "-movflags",
                         "+faststart", (media / "floor.mp4").string()});
    });
    const double floor_cpu = cpu_seconds().second - floor_children_before;
    std::filesystem::remove(raw);
    const double plain = timed([&] {
        testkit::ffmpeg({"-i", clip.string(), "-an", "-c:v", "libx264", "-preset", "fast", "-crf",
                         "16", "-pix_fmt", "yuv420p", "-movflags", "+faststart",
                         (media / "plain.mp4").string()});
    });

    // The pipeline the one pass replaced, on the same body.
    JobContext& job = testkit::job();
    const RampJobParams p = ramp_params_from_body(body);
    const double pieces = timed([&] {
        TempFile trimmed(job, ".mp4"), joined(job, ".mp4");
        _trim_clip_to_file(job, clip.string(), 0, frames, 30, trimmed.text());
        const PeakSelection s = select_peaks(job, p, trimmed.text());
        const RampJobPlan plan = plan_ramp_job(p, s);
        render_ramp_job(job, trimmed.text(), s, plan, joined.text(), false, {},
                        RenderEngine::frames);
    });
    std::filesystem::remove(render);

    body["solo_plan"] = true;
    Json plan;
    const double plan_wall =
        timed([&] { plan = generate_ramp_for_clip(testkit::job(), ramp_params_from_body(body)); });
    Json rendered = result;
    rendered["render_path"] = nullptr;

    // The editor's way through the companion, whose jobs share the answers they keep: a plan
    // first (it reads the range), a second plan after a change, and the render of the plan.
    const auto kept = std::make_shared<AnswerStore>();
    const auto kept_job = [&](const Json& b) {
        JobContext job_with_kept(Json::object(), true, kept);
        return generate_ramp_for_clip(job_with_kept, ramp_params_from_body(b));
    };
    Json kept_plan, kept_render;
    const double kept_plan_wall = timed([&] { kept_plan = kept_job(body); });
    Json replan_body = body;
    replan_body["slow_intensity"] = 90;
    const double replan_wall = timed([&] { kept_job(replan_body); });
    Json render_body = body;
    render_body.erase("solo_plan");
    const double kept_render_wall = timed([&] { kept_render = kept_job(render_body); });
    std::filesystem::remove(kept_render.at("render_path").get<std::string>());
    kept_render["render_path"] = nullptr;

    // What the job costs in processor time, whatever the number of cores: on a machine whose
    // cores the job keeps busy, its wall time cannot fall below its processor time shared by
    // every core, and that bound, against the floor's wall time, is the lowest ratio this
    // machine allows the job.
    const double job_cpu = (self_after - self_before) + (children_after - children_before);
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    std::printf("encoder floor: %.1f CPU seconds\n", floor_cpu);
    std::printf("one pass CPU / encoder floor CPU = %.2f\n", job_cpu / floor_cpu);
    std::printf("lowest one pass / encoder floor these %u cores allow = %.2f\n", cores,
                job_cpu / cores / floor);
    std::printf("cores the one pass kept busy = %.0f%%; the floor kept busy = %.0f%%\n",
                100.0 * job_cpu / (one_pass * cores), 100.0 * floor_cpu / (floor * cores));
    std::printf(
        "encoder floor (%lld frames): %.2f s; plain re-encode of the range: %.2f s; "
        "trim and pieces: %.2f s\n",
        out_frames, floor, plain, pieces);
    std::printf("one pass / encoder floor = %.2f\n", one_pass / floor);
    std::printf("one pass / plain re-encode = %.2f\n", one_pass / plain);
    std::printf("one pass / trim and pieces = %.2f\n", one_pass / pieces);
    std::printf("plan first / one pass = %.2f; its record %s the rendered one\n",
                plan_wall / one_pass, plan == rendered ? "equals" : "DIFFERS FROM");
    std::printf(
        "through the companion: plan %.2f s, plan again %.2f s, render of the plan %.2f s\n",
        kept_plan_wall, replan_wall, kept_render_wall);
    std::printf("plan again / one pass = %.2f\n", replan_wall / one_pass);
    std::printf("render of the plan / encoder floor = %.2f; plan and render / one pass = %.2f\n",
                kept_render_wall / floor, (kept_plan_wall + kept_render_wall) / one_pass);
    const bool same = plan == rendered && kept_plan == plan && kept_render == rendered;
    if (!same) std::printf("RECORDS DIFFER\n");
    return result["ramps"].empty() || !same ? 1 : 0;
}
