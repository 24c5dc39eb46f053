// A whole AUTO ramp job on a 1080p30, 20 s clip with two motion bursts: wall time of the job
// and of each stage, and the share of the wall time spent outside encoder runs and analysis
// (the job's own orchestration); then the same body asked for its plan first ("solo_plan"),
// against the full job's wall time.
#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>

#include "engine/base/steps.hpp"
#include "engine/jobs/ramp_job.hpp"
#include "engine/sys/process.hpp"
#include "tests/support/clips.hpp"
#include "tests/support/job_bodies.hpp"
#include "tests/support/test_job.hpp"

using namespace brindo;
using Clock = std::chrono::steady_clock;

namespace {

struct Interval {
    Clock::time_point start, end;
    std::string what;
};

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// Length of the union of intervals: concurrent encoder passes count once.
double covered(std::vector<Interval> v) {
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
    double total = 0;
    Clock::time_point reach{};
    for (const auto& i : v) {
        const auto from = std::max(i.start, reach);
        if (i.end > from) total += seconds(i.end - from);
        reach = std::max(reach, i.end);
    }
    return total;
}

std::string describe(const std::vector<std::string>& args) {
    const std::string& out = args.back();
    const auto slash = out.find_last_of('/');
    return slash == std::string::npos ? out : out.substr(slash + 1);
}

}  // namespace

int main() {
    testkit::TempDir media;
    const auto clip = media / "bursts.mp4";
    // A still background with a textured box that sweeps the frame at 5-7 s and 13-15 s.
    testkit::ffmpeg({"-filter_complex",
                     "color=c=0x303030:s=1920x1080:r=30:d=20[bg];testsrc2=s=240x240:r=30:d=20[fg];"
                     "[bg][fg]overlay=x='if(between(t,5,7)+between(t,13,15),mod(t*1800,1680),100)'"
                     ":y=420:shortest=1",
                     "-c:v", "libx264", "-preset", "fast", "-crf", "16", "-pix_fmt", "yuv420p",
                     clip.string()});

    std::mutex lock;
    std::vector<Interval> encoders, steps;
    set_process_timer(
        [&](const std::vector<std::string>& args, Clock::time_point a, Clock::time_point b) {
            std::lock_guard guard(lock);
            encoders.push_back({a, b, describe(args)});
        });
    set_step_timer([&](const std::string& name, Clock::time_point a, Clock::time_point b) {
        std::lock_guard guard(lock);
        steps.push_back({a, b, name});
    });

    Json body = testkit::ramp_job_body(clip, 0, 600, {{"slow_intensity", 70}});
    const auto t0 = Clock::now();
    const Json result = generate_ramp_for_clip(testkit::job(), ramp_params_from_body(body));
    const double wall = seconds(Clock::now() - t0);
    set_process_timer(nullptr);
    set_step_timer(nullptr);

    std::printf("ramp job, AUTO, 1080p30 20 s: %zu ramps, wall %.2f s\n", result["ramps"].size(),
                wall);
    std::printf("stages:\n");
    std::vector<Interval> busy = encoders;
    for (const auto& s : steps) {
        if (s.what == "ramp job" || s.what == "render" || s.what == "make output name") continue;
        std::printf("  %-24s %7.3f s\n", s.what.c_str(), seconds(s.end - s.start));
        if (s.what == "motion analysis" || s.what == "cut analysis") busy.push_back(s);
    }
    std::printf("encoder runs (in start order):\n");
    std::sort(encoders.begin(), encoders.end(),
              [](const auto& a, const auto& b) { return a.start < b.start; });
    for (const auto& e : encoders) {
        std::printf("  %-24s %7.3f s  (from %.2f s)\n", e.what.c_str(), seconds(e.end - e.start),
                    seconds(e.start - t0));
    }
    const double inside = covered(busy);
    std::printf("inside encoder runs or analysis: %.3f s; orchestration %.3f s = %.2f%% of wall\n",
                inside, wall - inside, 100.0 * (wall - inside) / wall);
    std::filesystem::remove(result.at("render_path").get<std::string>());

    body["solo_plan"] = true;
    const auto p0 = Clock::now();
    Json plan = generate_ramp_for_clip(testkit::job(), ramp_params_from_body(body));
    const double plan_wall = seconds(Clock::now() - p0);
    Json rendered = result;
    rendered["render_path"] = nullptr;
    std::printf("plan first: wall %.2f s = %.1f%% of the full job; record %s the rendered one\n",
                plan_wall, 100.0 * plan_wall / wall, plan == rendered ? "equals" : "DIFFERS FROM");
    return result["ramps"].empty() || plan != rendered ? 1 : 0;
}
