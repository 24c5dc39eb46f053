// What the clip's own sound adds to a job: the speed-up job and a marker ramp job (a fast
// stretch and a slow ramp) on a 720p30, 10 s clip with stereo sound, each run silent and then
// with "audio", one after the other. Prints the wall times and their ratios, the share of the
// run with sound spent in the steps that only it takes (a noisy machine moves the wall ratio
// more than those steps cost), and checks that only the runs with sound made files with an
// audio stream.
#include <chrono>
#include <cstdio>

#include "engine/base/steps.hpp"
#include "engine/jobs/clip_jobs.hpp"
#include "tests/support/clips.hpp"
#include "tests/support/job_bodies.hpp"
#include "tests/support/test_job.hpp"

using namespace brindo;
using Clock = std::chrono::steady_clock;

namespace {

struct Run {
    double seconds = 0;
    double sound_steps = 0;  // measuring the segments, laying the sound
    bool has_audio = false;
};

Run timed_job(Json body, bool audio) {
    body["audio"] = audio;
    double sound_steps = 0;
    set_step_timer([&](const std::string& name, Clock::time_point a, Clock::time_point b) {
        if (name == "add audio" || name == "measure segments")
            sound_steps += std::chrono::duration<double>(b - a).count();
    });
    const auto t0 = Clock::now();
    const Json result = run_clip_job(testkit::job(), body);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    set_step_timer(nullptr);
    const std::string path = result.at("render_path");
    const bool has_audio = testkit::probe(path).has_audio();
    std::filesystem::remove(path);
    return {wall, sound_steps, has_audio};
}

}  // namespace

int main() {
    testkit::TempDir media;
    const auto clip = media / "talk.mp4";
    testkit::ffmpeg({"-f",        "lavfi",      "-i",   "testsrc2=s=1280x720:r=30:d=10",
                     "-f",        "lavfi",      "-i",   "sine=frequency=440:sample_rate=48000:d=10",
                     "-ac",       "2",          "-c:v", "libx264",
                     "-preset",   "fast",       "-crf", "18",
                     "-pix_fmt",  "yuv420p",    "-c:a", "aac",
                     "-shortest", clip.string()});

    const Json speed_up =
        testkit::ramp_job_body(clip, 0, 300, {{"hyperlapse_only", true}, {"hyperlapse_speed", 2}});
    const Json ramp = testkit::ramp_job_body(clip, 0, 300,
                                             {{"slow_intensity", 60},
                                              {"fast_intensity", 50},
                                              {"marker_slow_ranges", Json::parse("[[150, 180]]")},
                                              {"marker_fast_ranges", Json::parse("[[30, 120]]")}});

    bool ok = true;
    for (const auto& [name, body] : {std::pair{"speed-up 2x", speed_up}, {"ramp job", ramp}}) {
        const Run silent = timed_job(body, false);
        const Run sound = timed_job(body, true);
        std::printf(
            "%-12s silent %.2f s, with audio %.2f s: ratio %.3f; sound steps %.2f s = "
            "%.1f%% of the run with audio\n",
            name, silent.seconds, sound.seconds, sound.seconds / silent.seconds, sound.sound_steps,
            100.0 * sound.sound_steps / sound.seconds);
        ok = ok && !silent.has_audio && sound.has_audio;
    }
    std::printf("check: %s\n", ok ? "only the runs with audio carry sound" : "FAILED");
    return ok ? 0 : 1;
}
