// Wall time of one slow-motion region under both render engines, against the floor of any
// re-timing: decoding the region and encoding the same number of frames with the same x264
// settings and nothing in between (the plain command without interpolation).
//
// One 3-s region at 1080p30 and at 720p30, slowed to 0.25 with 1-s ease transitions (factor 4).
// Checks that both engines write the same number of frames, so a fast but wrong change fails.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/render/region_render.hpp"
#include "tests/support/clips.hpp"

namespace brindo {
namespace {

constexpr int CLIP_FPS = 30;
constexpr long long REGION_FRAMES = 90;
constexpr double SLOW_SPEED = 0.25;
constexpr double T1 = 0.0, T2 = 1.0, T3 = 2.0, T4 = 3.0;

template <typename F>
double time_seconds(F work) {
    const auto t0 = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int run() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const testkit::TempDir dir;
    std::printf("%-6s %12s %12s %12s %8s %10s %10s\n", "size", "frames s", "minterp s", "floor s",
                "frames", "speed-up", "vs floor");
    int failures = 0;
    for (const char* size : {"1920x1080", "1280x720"}) {
        const std::string clip = (dir / (std::string(size) + ".mp4")).string();
        // A slow pan over a detailed still picture: little enough motion per frame that the
        // displacement check keeps interpolation on at both sizes.
        const std::string w = std::string(size).substr(0, std::string(size).find('x'));
        const std::string h = std::string(size).substr(std::string(size).find('x') + 1);
        testkit::ffmpeg({"-f", "lavfi", "-i",
                         "mandelbrot=s=2560x1440:start_scale=1.2,trim=end_frame=1,loop=120:1:0,"
                         "setpts=N/30/TB,crop=" +
                             w + ":" + h + ":x='20+t*60':y='10+t*20'",
                         "-r", "30", "-c:v", "libx264", "-preset", "fast", "-crf", "16", "-pix_fmt",
                         "yuv420p", clip});
        const auto render = [&](RenderEngine engine, bool allow, const std::string& out) {
            return render_variable_speed_region(clip, 15, 15 + REGION_FRAMES, CLIP_FPS, T1, T2, T3,
                                                T4, SLOW_SPEED, 1.0, out, std::nullopt, allow,
                                                "ease", {.engine = engine});
        };
        const std::string frames_out = (dir / "frames.mp4").string();
        const std::string minterp_out = (dir / "minterp.mp4").string();
        const std::string floor_out = (dir / "floor.mp4").string();
        const double frames_s =
            time_seconds([&] { render(RenderEngine::frames, true, frames_out); });
        const double minterp_s =
            time_seconds([&] { render(RenderEngine::minterpolate, true, minterp_out); });
        const double floor_s =
            time_seconds([&] { render(RenderEngine::minterpolate, false, floor_out); });
        const long long n_frames = testkit::probe(frames_out).video()->frames;
        const long long n_minterp = testkit::probe(minterp_out).video()->frames;
        const long long n_floor = testkit::probe(floor_out).video()->frames;
        if (n_frames != n_minterp || std::abs(n_frames - n_floor) > 1) {
            std::printf("FRAME COUNTS DIFFER: frames %lld, minterpolate %lld, floor %lld\n",
                        n_frames, n_minterp, n_floor);
            ++failures;
        }
        std::printf("%-6s %12.2f %12.2f %12.2f %8lld %9.2fx %9.2fx\n",
                    std::string(size).substr(std::string(size).find('x') + 1).c_str(), frames_s,
                    minterp_s, floor_s, n_frames, minterp_s / frames_s, frames_s / floor_s);
    }
    return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace brindo

int main() {
    return brindo::run();
}
