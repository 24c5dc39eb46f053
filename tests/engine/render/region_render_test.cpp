/*
 * Checks how one region of a clip is rendered at a changing speed, from the time map and the
 * interpolation choices up to the finished file. The early tests look at the pieces alone: the
 * setpts expression, the factor, the window in which motion is measured, and the measurement
 * itself. The later ones render small generated clips with ffmpeg, compare the recorded command
 * with one built here, and probe the result. The minterpolate engine is used except where the two
 * engines are compared.
 */
#include "engine/render/region_render.hpp"
#include "engine/render/region_render_internal.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <mutex>

#include "engine/base/json_text.hpp"
#include "engine/sys/process.hpp"
#include "tests/support/clips.hpp"
#include "tests/support/recorded_runs.hpp"
#include "tests/support/test_job.hpp"

namespace brindo {
namespace {

// These tests check the minterpolate command argument by argument.
// The exact commands checked here are the minterpolate engine's.
const RegionRenderOptions MINTERPOLATE{.engine = RenderEngine::minterpolate};
using testkit::TempDir;

using testkit::RecordedRuns;

// Matches the six decimals the map is written with, so that the texts can be compared character by
// character.
std::string six(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6f", v);
    return buf;
}

// The map written out independently: piece j = (out_j + slope*(T - k_j)), nested tests.
std::string expected_map(const std::vector<double>& knots, const std::vector<double>& outs,
                         double slope) {
    // Built from the last piece outwards, so the earliest test ends up outermost. Knots 0 and 1
    // give "if(lt(T,1.000000),(piece 0),(piece 1))", where the last piece needs no test of its
    // own.
    std::string expr =
        "(" + six(outs.back()) + "+" + six(slope) + "*(T-" + six(knots.back()) + "))";
    // The size is cast to int before the subtraction, so a single knot gives -1 and the loop is
    // skipped; unsigned arithmetic would wrap round.
    for (int j = static_cast<int>(knots.size()) - 2; j >= 0; --j) {
        expr = "if(lt(T," + six(knots[j + 1]) + "),(" + six(outs[j]) + "+" + six(slope) + "*(T-" +
               six(knots[j]) + "))," + expr + ")";
    }
    return expr;
}

TEST(TimeMap, ConstantNormalSpeedIsTheIdentity) {
    const SpeedFn normal = make_speed_fn(0, 0, 100, 100, 1.0);
    const auto [expr, duration] = _build_timemap_expr(normal, 2.4);
    std::vector<double> knots;
    for (int j = 0; j < 24; ++j)
        knots.push_back(j / 10.0);
    EXPECT_EQ(expr, expected_map(knots, knots, 1.0));
    // The last piece is 32 characters long and is followed by 23 brackets, one for each nested
    // test around it: 24 pieces need 23 tests.
    EXPECT_EQ(expr.rfind("(2.300000+1.000000*(T-2.300000))" + std::string(23, ')')),
              expr.size() - 32 - 23);
    EXPECT_EQ(expr.substr(0, 61), "if(lt(T,0.100000),(0.000000+1.000000*(T-0.000000)),if(lt(T,0.");
    EXPECT_NEAR(duration, 2.4, 1e-12);
}

// The slope is output time per source time, 1 / 0.5 = 2. One second is also cut into 24 steps,
// here of 1/24 s.
TEST(TimeMap, ConstantHalfSpeedDoublesTime) {
    const SpeedFn half = make_speed_fn(0, 0, 100, 100, 0.5);
    const auto [expr, duration] = _build_timemap_expr(half, 1.0);
    std::vector<double> knots, outs;
    for (int j = 0; j < 24; ++j) {
        knots.push_back(j / 24.0);
        outs.push_back(2.0 * j / 24.0);
    }
    EXPECT_EQ(expr, expected_map(knots, outs, 2.0));
    EXPECT_NEAR(duration, 2.0, 1e-12);
}

TEST(TimeMap, SlowCoreStretchesOnlyTheCore) {
    // 1 s at 1.0, 1 s at 0.5, 1 s at 1.0 with instant transitions: 1 + 2 + 1 seconds.
    const SpeedFn fn = make_speed_fn(1, 1, 2, 2, 0.5, 1.0, "linear");
    const auto [expr, duration] = _build_timemap_expr(fn, 3.0);
    // The tolerance is wider than for constant speeds because the speed jumps at 1 s and 2 s, and
    // the length is summed over small steps.
    EXPECT_NEAR(duration, 4.0, 2e-3);
    EXPECT_EQ(std::count(expr.begin(), expr.end(), '('), std::count(expr.begin(), expr.end(), ')'));
}

TEST(Interpolation, FactorFromMinimumSpeed) {
    struct Row {
        double minimum_speed;
        int factor;
    };
    const Row rows[] = {{0.25, 4}, {0.475, 3}, {0.5, 2}, {0.9, 2}, {0.94, 2},
                        {0.1, 6},  {0.05, 6},  {0.2, 5}, {0.34, 3}};
    for (const Row& row : rows) {
        EXPECT_EQ(interpolation_factor(row.minimum_speed), row.factor) << row.minimum_speed;
    }
}

// A speed of 0.01 is reported as 0.05. In the last case the core runs from 5 to 6 s, beyond the 3
// s that are probed.
TEST(Interpolation, ProbedMinimumHasAFloor) {
    EXPECT_EQ(probe_minimum_speed(make_speed_fn(0.5, 1, 2, 2.5, 0.01), 3.0), 0.05);
    EXPECT_EQ(probe_minimum_speed(make_speed_fn(0.5, 1, 2, 2.5, 0.3), 3.0), 0.3);
    // A core the probe grid never lands in leaves the speed at its outer value.
    EXPECT_EQ(probe_minimum_speed(make_speed_fn(5, 5, 6, 6, 0.3), 3.0), 1.0);
}

// The start is the region's start, 10 s, plus t2 but never less than 10. The length runs to t3 or
// the region's end, whichever is first, and is at least 0.4 s. A core from 2 to 5 s in a 3 s
// region therefore gives 12 s and a length of 1 s.
TEST(Interpolation, SlowWindowIsTheCoreClippedToTheRegion) {
    struct Row {
        const char* name;
        double t2, t3, duration_u;
        double start, length;
    };
    const Row rows[] = {
        {"core inside", 1.0, 2.0, 3.0, 11.0, 1.0},
        {"core starting before the region", -0.5, 1.0, 3.0, 10.0, 1.0},
        {"core shorter than 0.4 s", 1.0, 1.1, 3.0, 11.0, 0.4},
        {"core running past the region end", 2.0, 5.0, 3.0, 12.0, 1.0},
    };
    for (const Row& row : rows) {
        const auto [start, length] = slow_window(10.0, row.t2, row.t3, row.duration_u);
        EXPECT_DOUBLE_EQ(start, row.start) << row.name;
        EXPECT_DOUBLE_EQ(length, row.length) << row.name;
    }
}

// One still test card panning by `px_per_frame` pixels per frame at 30 fps.
std::filesystem::path make_pan_clip(const TempDir& dir, int width, int px_per_frame, double seconds,
                                    const std::string& name) {
    const int height = width * 9 / 16;
    // The card is wide enough for the crop to slide to the end of the clip without reaching its
    // edge: 320 px at 6 px a frame for 1 s needs 320 + 180, plus 16 spare.
    const int span = width + static_cast<int>(px_per_frame * 30 * seconds) + 16;
    const auto out = dir / name;
    // The loop filter freezes the first test card, so the sliding crop is the only motion in the
    // picture and the true displacement is known.
    testkit::ffmpeg({"-f", "lavfi", "-i",
                     "testsrc2=size=" + std::to_string(span) + "x" + std::to_string(height) +
                         ":rate=30,loop=loop=-1:size=1,crop=" + std::to_string(width) + ":" +
                         std::to_string(height) + ":n*" + std::to_string(px_per_frame) + ":0",
                     "-t", std::to_string(seconds), "-c:v", "libx264", "-preset", "ultrafast",
                     "-qp", "10", "-pix_fmt", "yuv420p", out.string()});
    return out;
}

TEST(Displacement, MeasuresPanInFullResolutionPixels) {
    const TempDir dir;
    struct Row {
        int width;
        int px_per_frame;
    };
    // At 640 wide the flow is measured at half size and scaled back up.
    for (const Row row : {Row{320, 6}, Row{640, 12}}) {
        const auto clip = make_pan_clip(dir, row.width, row.px_per_frame, 1.0,
                                        "pan" + std::to_string(row.width) + ".mp4");
        // The allowed error is 15 percent, which is 0.9 px for the narrow clip and 1.8 px for the
        // wide one.
        EXPECT_NEAR(estimate_frame_displacement(clip.string(), 0.2, 0.5), row.px_per_frame,
                    0.15 * row.px_per_frame)
            << row.width;
    }
}

// A file that is missing or cannot be decoded counts as not moving instead of raising an error, so
// a caller cannot tell it from a still picture.
TEST(Displacement, UnreadableFileMeasuresZero) {
    const TempDir dir;
    EXPECT_EQ(estimate_frame_displacement((dir / "missing.mp4").string(), 0, 1), 0.0);
    std::FILE* junk = std::fopen((dir / "junk.mp4").c_str(), "w");
    std::fputs("not a video", junk);
    // Closing writes the buffered text out, so the file has its contents before it is measured.
    std::fclose(junk);
    EXPECT_EQ(estimate_frame_displacement((dir / "junk.mp4").string(), 0, 1), 0.0);
}

// The order matters beyond the full comparison: another test picks the duration and the filter out
// of the recorded command by position, 5 and 9. With -ss and -t ahead of -i, ffmpeg limits what it
// reads from the clip, not what it writes, so a slowed region is not cut short.
std::vector<std::string> region_args(const std::string& clip, double start, double duration,
                                     const std::string& filter, const std::string& out) {
    return {"ffmpeg",     "-y",
            "-ss",        format_fixed(start, 4),
            "-t",         format_fixed(duration, 4),
            "-i",         clip,
            "-vf",        filter,
            "-an",        "-c:v",
            "libx264",    "-preset",
            "fast",       "-crf",
            "16",         "-pix_fmt",
            "yuv420p",    "-movflags",
            "+faststart", out};
}

// Frames 15 to 75 at 30 fps start at 0.5 s and last 2.0 s, the values expected in the command. A
// core at 0.5 gives factor 2 and so 60 fps ahead of the time map. A core faster than normal is not
// interpolated even when it is allowed.
TEST(RegionRender, SlowCoreInterpolatesAndMatchesTheReportedDuration) {
    const TempDir dir;
    const auto clip = testkit::make_test_clip(dir.path(), 3.0, 30).string();
    const std::string out = (dir / "region.mp4").string();
    struct Row {
        const char* name;
        double slow_speed;
        bool allow;
        bool interpolated;
    };
    const Row rows[] = {
        {"slow core", 0.5, true, true},
        {"interpolation forbidden", 0.5, false, false},
        {"fast core", 1.5, true, false},
    };
    for (const Row& row : rows) {
        // Each row has its own recorder, so exactly one run can be expected every time round.
        const RecordedRuns runs;
        // Frames 15..75: ramp down 0.2..0.6 s, core 0.6..1.2 s, ramp up to 1.6 s.
        const RegionRenderResult r = render_variable_speed_region(
            testkit::job(), clip, 15, 75, 30.0, 0.2, 0.6, 1.2, 1.6, row.slow_speed, 1.0, out,
            std::nullopt, row.allow, DEFAULT_CURVE, MINTERPOLATE);
        EXPECT_EQ(r.interpolated, row.interpolated) << row.name;

        const SpeedFn fn = make_speed_fn(0.2, 0.6, 1.2, 1.6, row.slow_speed, 1.0);
        // The reported duration must equal this one to the last bit, so the render has to build
        // its map from the same speed function and region length.
        const auto [map, duration] = _build_timemap_expr(fn, 2.0);
        EXPECT_EQ(r.output_duration, duration) << row.name;
        const std::string filter =
            std::string(row.interpolated ? "minterpolate=fps=60.0:mi_mode=mci," : "") +
            "setpts='(" + map + ")/TB',fps=30.0";
        ASSERT_EQ(runs.runs().size(), 1u) << row.name;
        EXPECT_EQ(runs.runs()[0], region_args(clip, 0.5, 2.0, filter, out)) << row.name;

        // The command text does not show what ffmpeg made of it, so the file is probed too. Its
        // frame count may be off by one, since the map's length is seldom a whole number of
        // frames.
        const testkit::ProbeInfo info = testkit::probe(out);
        ASSERT_NE(info.video(), nullptr);
        EXPECT_EQ(info.video()->avg_frame_rate, "30/1") << row.name;
        EXPECT_NEAR(static_cast<double>(info.video()->frames), duration * 30.0, 1.0) << row.name;
        EXPECT_NEAR(info.duration, duration, 1.0 / 30.0 + 1e-3) << row.name;
        EXPECT_FALSE(info.has_audio());
    }
}

// A rate rounded to a few decimals would slowly pull the region away from its source. The filter
// therefore carries the full digits: 4 * 29.97002997002997 = 119.88011988011988. The cut length
// needs only four decimals, 12 frames / 29.97 = 0.4004 s.
TEST(RegionRender, NtscRatesKeepEveryDigit) {
    const TempDir dir;
    const auto clip = (dir / "ntsc.mp4").string();
    testkit::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=30000/1001:duration=1", "-c:v",
                     "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", clip});
    const RecordedRuns runs;
    const double fps = 30000.0 / 1001.0;
    const std::string out = (dir / "region.mp4").string();
    // A core of 0.25 gives factor 4; output_fps of 0 means the source rate.
    const RegionRenderResult r =
        render_variable_speed_region(testkit::job(), clip, 0, 12, fps, 0.0, 0.1, 0.3, 0.4, 0.25,
                                     1.0, out, 0.0, true, DEFAULT_CURVE, MINTERPOLATE);
    EXPECT_TRUE(r.interpolated);
    ASSERT_EQ(runs.runs().size(), 1u);
    const std::string filter = runs.runs()[0].at(9);
    EXPECT_EQ(filter.substr(0, 48), "minterpolate=fps=119.88011988011988:mi_mode=mci,");
    EXPECT_EQ(filter.substr(filter.size() - 27), ")/TB',fps=29.97002997002997");
    EXPECT_EQ(runs.runs()[0].at(5), "0.4004");
}

// The pan of 20 px a frame is over minterpolate's limit of 12, so interpolation is dropped
// although the call allows it. The region is still rendered, at the source rate.
TEST(RegionRender, LargeDisplacementDropsInterpolation) {
    const TempDir dir;
    const auto clip = make_pan_clip(dir, 320, 20, 1.0, "fastpan.mp4").string();
    const RegionRenderResult r = render_variable_speed_region(
        testkit::job(), clip, 0, 18, 30.0, 0.0, 0.1, 0.4, 0.5, 0.5, 1.0, (dir / "out.mp4").string(),
        std::nullopt, true, DEFAULT_CURVE, MINTERPOLATE);
    EXPECT_FALSE(r.interpolated);
    EXPECT_EQ(testkit::probe(dir / "out.mp4").video()->avg_frame_rate, "30/1");
}

// At 1080p a pan of 20 pixels a frame is ordinary motion: the frames engine follows it, where
// minterpolate's block search does not.
TEST(RegionRender, ModerateMotionAt1080pIsInterpolatedOnlyByTheFramesEngine) {
    const TempDir dir;
    const auto clip = make_pan_clip(dir, 1920, 20, 0.5, "pan1080.mp4").string();
    struct Row {
        RenderEngine engine;
        bool interpolated;
        InterpolationVeto veto;
    };
    for (const Row row :
         {Row{RenderEngine::frames, true, InterpolationVeto::none},
          Row{RenderEngine::minterpolate, false, InterpolationVeto::too_much_motion}}) {
        // Only the plan is made here, with no output file, which is enough to see the decision and
        // the reason for a refusal.
        const RegionRenderResult r =
            plan_variable_speed_region(testkit::job(), clip, 0, 15, 30.0, 0.0, 0.1, 0.4, 0.5, 0.5,
                                       1.0, true, DEFAULT_CURVE, row.engine);
        EXPECT_EQ(r.interpolated, row.interpolated);
        EXPECT_EQ(r.veto, row.veto);
    }
    // The measure the decision rests on: the pan, in pixels of the full picture.
    const FrameDisplacement moved = measure_frame_displacement(clip, 0.1, 0.4);
    // The 3 px of slack cannot change either decision: 17 to 23 px stays above 12 and far below a
    // tenth of the width, 192.
    EXPECT_NEAR(moved.px, 20.0, 3.0);
    EXPECT_EQ(moved.frame_width, 1920.0);
}

// The curve's name is looked up before any process starts, so a wrong name surfaces as
// out_of_range and no command is recorded.
TEST(RegionRender, UnknownCurveFailsBeforeTheEncoderRuns) {
    const RecordedRuns runs;
    EXPECT_THROW(
        render_variable_speed_region(testkit::job(), "none.mp4", 0, 30, 30.0, 0, 0.2, 0.4, 0.6, 0.5,
                                     1.0, "out.mp4", std::nullopt, true, "bounce", MINTERPOLATE),
        std::out_of_range);
    EXPECT_TRUE(runs.runs().empty());
}

// A missing clip measures as zero motion, so planning does not stop on it, and the failure comes
// from the ffmpeg run itself.
TEST(RegionRender, EncoderFailureIsAProcessError) {
    const TempDir dir;
    EXPECT_THROW(
        render_variable_speed_region(testkit::job(), (dir / "missing.mp4").string(), 0, 30, 30.0, 0,
                                     0.2, 0.4, 0.6, 0.5, 1.0, (dir / "out.mp4").string(),
                                     std::nullopt, true, DEFAULT_CURVE, MINTERPOLATE),
        ProcessError);
}

}  // namespace
}  // namespace brindo
