// Wall time of a multi-ramp assembly against the floor of any re-timing: one plain libx264
// re-encode of the whole clip with the same settings.
//
// Makes a 720p30, 12 s clip, plans two ramps (the second marked as crossing a cut, so it is
// rendered without interpolation), and measures (a) every encoder pass of the assembly on its
// own, (b) render_multi_ramp one pass at a time and (c) two passes at a time, and (d) the plain
// re-encode. Checks that both assemblies report the same spans and that the joined file lasts
// as long as the computed pieces, so a fast but wrong change fails here.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/render/assembly.hpp"
#include "engine/render/assembly_internal.hpp"
#include "engine/render/region_render.hpp"
#include "engine/render/render_plan.hpp"
#include "tests/support/clips.hpp"
#include "tests/support/test_job.hpp"

namespace brindo {
namespace {
namespace fs = std::filesystem;

constexpr int CLIP_FPS = 30;
constexpr int CLIP_SECONDS = 12;
constexpr long long TOTAL_FRAMES = CLIP_FPS * CLIP_SECONDS;

template <typename F>
double time_seconds(F work) {
    const auto t0 = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int run() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows while the passes run
    const testkit::TempDir dir;
    const std::string clip = (dir / "clip720.mp4").string();
    testkit::ffmpeg({"-f", "lavfi", "-i",
                     "testsrc2=size=1280x720:rate=30:duration=" + std::to_string(CLIP_SECONDS),
                     "-c:v", "libx264", "-preset", "fast", "-crf", "16", "-pix_fmt", "yuv420p",
                     clip});

    RenderPlan plan =
        build_multi_render_plan(TOTAL_FRAMES, CLIP_FPS, {{90, 120}, {240, 270}}, 70, 60);
    plan.ramps[1].crosses_cut = true;

    std::printf(
        "clip: 1280x720, %d fps, %d s; ramps at frames 90-120 (interpolated) and "
        "240-270 (sharp), slow speed %.3f\n\n",
        CLIP_FPS, CLIP_SECONDS, plan.slow_speed);

    // Each pass on its own, with the arguments the assembly gives it.
    std::printf("%-18s %10s %9s\n", "pass", "frames", "seconds");
    double passes_total = 0;
    for (const SegmentPass& pass : plan_segments(TOTAL_FRAMES, CLIP_FPS, plan.ramps, {})) {
        const std::string out = (dir / pass.file_name).string();
        bool interpolated = false;
        const double seconds = time_seconds([&] {
            if (pass.kind == SegmentKind::ramp) {
                const Ramp& r = plan.ramps[pass.ramp];
                const double offset = static_cast<double>(pass.start_frame) / CLIP_FPS;
                interpolated =
                    render_variable_speed_region(
                        testkit::job(), clip, pass.start_frame, pass.end_frame, CLIP_FPS,
                        r.t1 - offset, r.t2 - offset, r.t3 - offset, r.t4 - offset, plan.slow_speed,
                        plan.fast_speed, out, CLIP_FPS, !r.crosses_cut, r.curve)
                        .interpolated;
            } else {
                _render_normal_segment(testkit::job(), clip, pass.start_frame, pass.end_frame,
                                       CLIP_FPS, CLIP_FPS, out);
            }
        });
        passes_total += seconds;
        std::printf("%-18s %4lld-%-5lld %9.2f%s\n", pass.file_name.c_str(), pass.start_frame,
                    pass.end_frame, seconds, interpolated ? "  (minterpolate)" : "");
        fs::remove(out);
    }
    std::printf("%-18s %10s %9.2f\n\n", "sum of passes", "", passes_total);

    std::vector<MultiRampResult> results;
    std::vector<double> walls;
    for (int parallel : {1, 2}) {
        const std::string out = (dir / ("out" + std::to_string(parallel) + ".mp4")).string();
        walls.push_back(time_seconds([&] {
            results.push_back(render_multi_ramp(testkit::job(), clip, TOTAL_FRAMES, CLIP_FPS,
                                                plan.ramps, plan.slow_speed, plan.fast_speed, out,
                                                {.parallel_passes = parallel}));
        }));
    }
    const std::string plain = (dir / "plain.mp4").string();
    const double plain_seconds = time_seconds([&] {
        _render_normal_segment(testkit::job(), clip, 0, TOTAL_FRAMES, CLIP_FPS, CLIP_FPS, plain);
    });

    std::printf("render_multi_ramp, one pass at a time:  %7.2f s  (%.2fx plain re-encode)\n",
                walls[0], walls[0] / plain_seconds);
    std::printf(
        "render_multi_ramp, two passes at a time: %7.2f s  (%.2fx plain re-encode, "
        "%.2fx faster than one at a time)\n",
        walls[1], walls[1] / plain_seconds, walls[0] / walls[1]);
    std::printf("plain libx264 re-encode of the clip:     %7.2f s\n", plain_seconds);

    // The result must be right, not just fast.
    const MultiRampResult& r = results[0];
    const double last_ramp_end = r.ramp_spans.back().end;
    const double last_frame = std::nearbyint(plan.ramps.back().t5 * CLIP_FPS);
    const double expected = last_ramp_end + (TOTAL_FRAMES - last_frame) / CLIP_FPS;
    bool ok = r.ramp_spans.size() == 2 && r.any_sharp_fallback &&
              results[0].ramp_spans == results[1].ramp_spans;
    for (int parallel : {1, 2}) {
        const testkit::ProbeInfo info =
            testkit::probe(dir / ("out" + std::to_string(parallel) + ".mp4"));
        std::printf("out%d: %.3f s, %lld frames; computed %.3f s\n", parallel, info.duration,
                    info.video()->frames, expected);
        ok = ok && std::abs(info.duration - expected) <= 2.0 / CLIP_FPS;
    }
    if (!ok) {
        std::printf(
            "FAILED: spans differ or the joined file does not match the computed "
            "pieces\n");
        return 1;
    }
    std::printf("check: spans identical, durations within two frames\n");
    return 0;
}

}  // namespace
}  // namespace brindo

int main() {
    return brindo::run();
}
