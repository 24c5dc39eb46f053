// What keeping the ramps' sound costs: a ramp job with two slow ramps on a clip with stereo
// sound (1080p, 20 s by default; `ramp_sound_bench WIDTH HEIGHT SECONDS` for another size), run
// with "audio_rampas": "silencio" and then "estirar", one after the other. Prints the wall
// times, their ratio and the seconds spent stretching, and checks that both renders carry
// sound as long as their picture.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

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
    double stretch_seconds = 0;
    bool sound_fits = false;
};

Run timed_job(Json body, const char* ramp_sound) {
    body["audio_rampas"] = ramp_sound;
    double stretch = 0;
    set_step_timer([&](const std::string& name, Clock::time_point a, Clock::time_point b) {
        if (name == "stretch ramp sound") stretch += std::chrono::duration<double>(b - a).count();
    });
    const auto t0 = Clock::now();
    const Json result = run_clip_job(testkit::job(), body);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    set_step_timer(nullptr);
    const std::string path = result.at("render_path");
    const testkit::StreamLengths lengths = testkit::stream_lengths(path);
    std::filesystem::remove(path);
    const bool fits =
        lengths.video && lengths.audio && std::abs(*lengths.audio - *lengths.video) < 0.03;
    return {wall, stretch, fits};
}

}  // namespace

int main(int argc, char** argv) {
    const int width = argc > 1 ? std::atoi(argv[1]) : 1920;
    const int height = argc > 2 ? std::atoi(argv[2]) : 1080;
    const double seconds = argc > 3 ? std::atof(argv[3]) : 20.0;
    const int frames = static_cast<int>(seconds * 30);
    testkit::TempDir media;
    const auto clip = media / "two ramps.mp4";
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    const std::string length = std::to_string(seconds);
    testkit::ffmpeg(
        {"-f",       "lavfi",   "-i",         "testsrc2=s=" + size + ":r=30:d=" + length,
         "-f",       "lavfi",   "-i",         "sine=frequency=440:sample_rate=48000:d=" + length,
         "-ac",      "2",       "-c:v",       "libx264",
         "-preset",  "fast",    "-crf",       "18",
         "-pix_fmt", "yuv420p", "-c:a",       "aac",
         "-t",       length,    clip.string()});
    // Two ramps of about two seconds each, in the second fifth and the fourth fifth.
    const Json body = testkit::ramp_job_body(
        clip, 0, frames,
        {{"slow_intensity", 60},
         {"smoothness", 50},
         {"audio", true},
         {"marker_slow_ranges",
          Json::array({Json::array({frames / 5, frames / 5 + 60}),
                       Json::array({frames * 3 / 5, frames * 3 / 5 + 60})})}});

    const Run silent = timed_job(body, "silencio");
    const Run stretched = timed_job(body, "estirar");
    std::printf("ramp job %dx%d, %.0f s, two ramps, sound on\n", width, height, seconds);
    std::printf("  silencio  %.2f s\n  estirar   %.2f s (stretching %.2f s)\n", silent.seconds,
                stretched.seconds, stretched.stretch_seconds);
    std::printf("  cost ratio estirar / silencio: %.3f\n", stretched.seconds / silent.seconds);
    if (!silent.sound_fits || !stretched.sound_fits || !(stretched.stretch_seconds > 0)) {
        std::printf(
            "FAILED: a render's sound does not match its picture, or nothing was stretched\n");
        return 1;
    }
    return 0;
}
