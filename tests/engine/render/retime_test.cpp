#include "engine/render/retime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <thread>

#include "engine/base/json_text.hpp"
#include "engine/render/assembly.hpp"
#include "engine/render/encode_args.hpp"
#include "engine/render/region_render.hpp"
#include "engine/render/retime_internal.hpp"
#include "tests/support/clips.hpp"
#include "tests/support/recorded_runs.hpp"
#include "tests/support/test_job.hpp"

namespace brindo {
namespace {
namespace fs = std::filesystem;
using testkit::TempDir;

const RegionRenderOptions FRAMES{.engine = RenderEngine::frames};

// A white square gliding right over grey at `px_per_second`, so each frame's square centroid
// tells which source moment it shows.
std::string make_square_clip(const TempDir& dir, const std::string& rate, double seconds,
                             double px_per_second, const std::string& name) {
    const std::string out = (dir / name).string();
    testkit::ffmpeg({"-f", "lavfi", "-i",
                     "color=c=0x404040:s=320x180:r=" + rate + ":d=" + std::to_string(seconds) +
                         "[bg];color=c=white:s=24x24:r=" + rate + "[sq];[bg][sq]overlay=x='10+t*" +
                         std::to_string(px_per_second) + "':y=80:shortest=1[out0]",
                     "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", out});
    return out;
}

std::vector<cv::Mat> decode_greys(const std::string& file) {
    cv::VideoCapture capture(file, cv::CAP_FFMPEG);
    std::vector<cv::Mat> frames;
    cv::Mat frame, grey;
    while (capture.read(frame)) {
        cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
        frames.push_back(grey.clone());
    }
    return frames;
}

// Horizontal centroid of the bright square: brightness above the grey background as weight,
// which stays proportional to coverage on the square's soft edges.
double centroid_x(const cv::Mat& grey) {
    double sum = 0, weighted = 0;
    for (int y = 0; y < grey.rows; ++y) {
        const uchar* row = grey.ptr<uchar>(y);
        for (int x = 0; x < grey.cols; ++x) {
            const double w = std::max(0, row[x] - 72);
            sum += w;
            weighted += w * x;
        }
    }
    return weighted / sum;
}

long long count_frames(const std::string& file) {
    return testkit::probe(file).video()->frames;
}

double psnr(const cv::Mat& a, const cv::Mat& b) {
    return cv::PSNR(a, b);
}

TEST(RetimeSizing, PicturesLargerThan1080pHoldFewerInFlight) {
    struct Row {
        std::size_t frame_bytes;
        unsigned cores;
        RunSizing expected;
    };
    constexpr std::size_t P720 = 1280 * 720 * 3 / 2, P1080 = 1920 * 1080 * 3 / 2;
    constexpr std::size_t P1440 = 2560 * 1440 * 3 / 2, P4K = 3840 * 2160 * 3 / 2;
    constexpr std::size_t P8K = 7680 * 4320 * 3 / 2;
    const Row rows[] = {
        // Half the cores work; the window holds four frames per worker at most.
        {0, 15, {.workers = 7, .decode_queue = 4, .segments = 8, .window = 28}},
        {P720, 15, {.workers = 7, .decode_queue = 4, .segments = 8, .window = 28}},
        {P1080, 15, {.workers = 7, .decode_queue = 4, .segments = 8, .window = 28}},
        {P1080, 1, {.workers = 1, .decode_queue = 4, .segments = 2, .window = 4}},
        {P1080, 64, {.workers = 8, .decode_queue = 4, .segments = 8, .window = 32}},
        {P1440, 15, {.workers = 7, .decode_queue = 2, .segments = 4, .window = 18}},
        // 4K: a window of eight frames for seven workers, and few pictures waiting.
        {P4K, 15, {.workers = 7, .decode_queue = 2, .segments = 2, .window = 8}},
        // Two cores: up to 1080p, two workers share what x264 leaves idle.
        {P720, 2, {.workers = 2, .decode_queue = 4, .segments = 3, .window = 8}},
        {P1080, 2, {.workers = 2, .decode_queue = 4, .segments = 3, .window = 8}},
        {P1440, 2, {.workers = 1, .decode_queue = 2, .segments = 2, .window = 4}},
        {P4K, 2, {.workers = 1, .decode_queue = 2, .segments = 2, .window = 4}},
        {P8K, 15, {.workers = 1, .decode_queue = 2, .segments = 2, .window = 2}},
    };
    for (const Row& r : rows) {
        const RunSizing got = run_sizing(r.frame_bytes, r.cores);
        EXPECT_EQ(got, r.expected)
            << r.frame_bytes << " bytes on " << r.cores << " cores: " << got.workers << " "
            << got.decode_queue << " " << got.segments << " " << got.window;
    }
}

TEST(RetimeTiming, TimeMapHoldsTheExpressionsNumbersAndInverts) {
    const SpeedFn fn = make_speed_fn(0.3, 0.8, 1.4, 1.9, 0.25, 1.0);
    const auto [expr, duration] = _build_timemap_expr(fn, 2.2);
    const TimeMap map = build_time_map(fn, 2.2);
    // The expression's first piece, as the encoder reads it, from the map's own numbers.
    const std::string first_piece =
        "if(lt(T," + format_fixed(map.knots[1], 6) + "),(" + format_fixed(map.outputs[0], 6) + "+" +
        format_fixed(map.slopes[0], 6) + "*(T-" + format_fixed(map.knots[0], 6) + ")),";
    EXPECT_EQ(expr.rfind(first_piece, 0), 0u) << expr.substr(0, 80);
    ASSERT_EQ(map.knots.size(), 24u);
    EXPECT_NEAR(map_time(map, 2.2), duration, 1e-5);
    for (double t : {0.0, 0.1, 0.55, 1.0, 1.65, 2.1}) {
        EXPECT_NEAR(unmap_time(map, map_time(map, t)), t, 1e-9) << t;
    }
}

TEST(RetimeTiming, ClockStartsAndEndsOnSourceFrames) {
    struct Row {
        double slow, t1, t2, t3, t4;
        long long frames;
        double fps;
    };
    const Row rows[] = {{0.25, 0.2, 0.6, 1.0, 1.4, 50, 30.0},
                        {0.475, 0.0, 0.3, 0.5, 0.9, 30, 25.0},
                        {0.3, 0.4, 0.4, 1.5, 1.5, 48, 24.0}};
    for (const Row& row : rows) {
        const double duration = row.frames / row.fps;
        const SpeedFn fn = make_speed_fn(row.t1, row.t2, row.t3, row.t4, row.slow);
        const TimeMap map = build_time_map(fn, duration);
        const long long k = std::llround(map_time(map, duration) * row.fps);
        const RegionClock clock =
            region_clock(map, row.frames, row.fps, k, row.fps, row.t1, row.t4);
        EXPECT_NEAR(clock_source_time(clock, 0), 0.0, 1e-9);
        EXPECT_NEAR(clock_source_time(clock, k - 1), (row.frames - 1) / row.fps, 1e-7);
        // Before the ramp the clock runs at the source rate on its frames.
        if (row.t1 > 1 / row.fps) {
            EXPECT_NEAR(clock_source_time(clock, 1), 1 / row.fps, 1e-6);
        }
        double previous = -1;
        for (long long i = 0; i < k; ++i) {
            const double t = clock_source_time(clock, i);
            EXPECT_GT(t, previous) << i;
            previous = t;
        }
    }
}

// A bright bar moving 8 pixels right over a still dark background, with the flows and
// occlusion a perfect meter would give: each in-between picture shows the bar whole at its
// place of that moment, edges included, and the background around it untouched.
TEST(RetimeSynthesis, AMovingBarsEdgesLandOnItsInBetweenPlace) {
    constexpr int W = 64, H = 8, BAR = 16, FROM = 16, STEP = 8;
    constexpr uchar DARK = 50, BRIGHT = 200;
    const auto columns = [](cv::Mat m, int from, int to, auto value) {
        m.colRange(from, to).setTo(value);
    };
    cv::Mat a(H, W, CV_8UC1, cv::Scalar(DARK)), b = a.clone();
    columns(a, FROM, FROM + BAR, BRIGHT);
    columns(b, FROM + STEP, FROM + STEP + BAR, BRIGHT);
    PairFlow flow;
    flow.forward = cv::Mat(H, W, CV_32FC2, cv::Scalar(0, 0));
    flow.backward = flow.forward.clone();
    columns(flow.forward, FROM, FROM + BAR, cv::Scalar(STEP, 0));
    columns(flow.backward, FROM + STEP, FROM + STEP + BAR, cv::Scalar(-STEP, 0));
    // Background the bar covers by b, and background it uncovers.
    flow.occluded_a = cv::Mat(H, W, CV_32F, cv::Scalar(0));
    flow.occluded_b = flow.occluded_a.clone();
    columns(flow.occluded_a, FROM + BAR, FROM + BAR + STEP, 1.0);
    columns(flow.occluded_b, FROM, FROM + STEP, 1.0);

    FrameSynthesiser synthesiser;
    for (const double t : {0.25, 0.5, 0.75}) {
        synthesiser.prepare(flow, t);
        cv::Mat made(H, W, CV_8UC1);
        synthesiser.plane(0, a, b, &made);
        const int left = FROM + static_cast<int>(std::lround(t * STEP));
        for (int x = 0; x < W; ++x) {
            const int expected = x >= left && x < left + BAR ? BRIGHT : DARK;
            EXPECT_EQ(made.at<uchar>(H / 2, x), expected) << "t " << t << " x " << x;
        }
    }
}

// Chroma arrives as two interleaved planes and luma as one, and planes larger than the flow grid
// are warped cell by cell, with a shortcut for whole 2x2 cells. Whatever the path, a channel
// must come out as it does when synthesised on its own: the same texture, the same motion, the
// same values, at the picture's edges too, where the motion points outside.
TEST(RetimeSynthesis, InterleavedChannelsMatchTheirPlanesSynthesisedAlone) {
    const cv::Size grid(24, 16);
    PairFlow flow;
    cv::Mat coarse(3, 4, CV_32FC2);
    cv::RNG(11).fill(coarse, cv::RNG::UNIFORM, -5.0, 5.0);
    cv::resize(coarse, flow.forward, grid, 0, 0, cv::INTER_CUBIC);
    flow.backward = -flow.forward;
    flow.occluded_a = cv::Mat(grid, CV_32F, cv::Scalar(0));
    flow.occluded_b = flow.occluded_a.clone();
    flow.occluded_a.colRange(0, 4).setTo(1.0);
    for (const int scale : {1, 2, 4}) {
        SCOPED_TRACE("scale " + std::to_string(scale));
        const cv::Size size(grid.width * scale, grid.height * scale);
        const auto texture = [&](int seed) {
            cv::Mat m(size, CV_8UC1);
            cv::RNG(seed).fill(m, cv::RNG::UNIFORM, 0, 256);
            cv::GaussianBlur(m, m, cv::Size(0, 0), 1.5);
            return m;
        };
        const cv::Mat a[] = {texture(1), texture(2)}, b[] = {texture(3), texture(4)};
        cv::Mat uv_a, uv_b;
        cv::merge(a, 2, uv_a);
        cv::merge(b, 2, uv_b);
        FrameSynthesiser synthesiser;
        for (const double t : {0.3, 0.5}) {
            synthesiser.prepare(flow, t);
            cv::Mat together[] = {cv::Mat(size, CV_8UC1), cv::Mat(size, CV_8UC1)};
            synthesiser.plane(1, uv_a, uv_b, together);
            for (int c = 0; c < 2; ++c) {
                cv::Mat alone(size, CV_8UC1);
                synthesiser.plane(0, a[c], b[c], &alone);
                // The grid-size interleaved plane goes through remap, which rounds positions to
                // 1/32 of a pixel: on a picture as smooth as footage, one level apart at most.
                const double allowed = scale == 1 ? 1 : 0;
                EXPECT_LE(cv::norm(together[c], alone, cv::NORM_INF), allowed)
                    << "channel " << c << " t " << t;
            }
        }
    }
}

TEST(RetimeRegion, FrameCountsMatchTheMinterpolateCommand) {
    const TempDir dir;
    struct Rate {
        const char* lavfi;
        double fps;
    };
    const Rate rates[] = {{"24", 24.0},
                          {"25", 25.0},
                          {"30000/1001", 30000.0 / 1001.0},
                          {"30", 30.0},
                          {"60000/1001", 60000.0 / 1001.0}};
    struct Row {
        int rate;
        long long start, end;
        const char* curve;
        double slow, fast;
        double f1, f2, f3, f4;  // breakpoints as fractions of the region
    };
    const Row rows[] = {
        {0, 0, 48, "linear", 0.5, 1.0, 0.1, 0.3, 0.6, 0.9},
        {0, 9, 30, "ease", 0.1, 1.0, 0.0, 0.2, 0.8, 1.0},
        {1, 5, 42, "hold", 0.3, 1.0, 0.2, 0.4, 0.6, 0.8},
        {1, 12, 62, "linear", 0.475, 2.0, 0.2, 0.4, 0.6, 0.8},
        {2, 7, 67, "easein", 0.4, 1.5, 0.15, 0.4, 0.7, 0.9},
        {2, 0, 25, "ease", 0.25, 1.0, 0.1, 0.3, 0.5, 0.9},
        {3, 10, 55, "ease", 0.25, 1.0, 0.2, 0.4, 0.6, 0.8},
        {3, 3, 23, "easeout", 0.6, 1.0, 0.0, 0.5, 0.5, 1.0},
        {4, 3, 78, "easeout", 0.25, 1.0, 0.2, 0.4, 0.6, 0.8},
        {4, 20, 61, "ease", 0.35, 1.2, 0.1, 0.45, 0.55, 0.9},
    };
    std::vector<std::string> clips;
    for (const Rate& rate : rates) {
        const std::string clip = (dir / ("clip" + std::to_string(clips.size()) + ".mp4")).string();
        testkit::ffmpeg({"-f", "lavfi", "-i",
                         std::string("testsrc2=size=160x90:rate=") + rate.lavfi + ":duration=3",
                         "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", clip});
        clips.push_back(clip);
    }
    for (const Row& row : rows) {
        const double fps = rates[row.rate].fps;
        const double d = (row.end - row.start) / fps;
        const std::string name = std::string(rates[row.rate].lavfi) + " " + row.curve + " " +
                                 std::to_string(row.start) + ".." + std::to_string(row.end);
        std::vector<RegionRenderResult> results;
        std::vector<long long> counts;
        for (const RenderEngine engine : {RenderEngine::minterpolate, RenderEngine::frames}) {
            const std::string out = (dir / "region.mp4").string();
            results.push_back(render_variable_speed_region(
                testkit::job(), clips[row.rate], row.start, row.end, fps, row.f1 * d, row.f2 * d,
                row.f3 * d, row.f4 * d, row.slow, row.fast, out, std::nullopt, true, row.curve,
                {.engine = engine}));
            counts.push_back(count_frames(out));
        }
        EXPECT_TRUE(results[1].interpolated) << name;
        EXPECT_EQ(results[0].interpolated, results[1].interpolated) << name;
        EXPECT_EQ(results[0].output_duration, results[1].output_duration) << name;
        EXPECT_EQ(counts[0], counts[1]) << name;
    }
}

TEST(RetimeRegion, A4KClipRunsItsChildrenOnTheirCappedThreads) {
    const TempDir dir;
    const std::string clip = (dir / "uhd.mp4").string();
    testkit::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=3840x2160:rate=30:duration=0.2", "-c:v",
                     "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", clip});
    const std::string out = (dir / "doubled.mp4").string();
    const testkit::RecordedRuns runs;
    const RetimeStats stats = interpolate_clip(testkit::job(), clip, out, 2);
    EXPECT_EQ(stats.frames_written, 11);
    const testkit::ProbeInfo probed = testkit::probe(out);
    ASSERT_NE(probed.video(), nullptr);
    EXPECT_EQ(probed.video()->width, 3840);
    EXPECT_EQ(probed.video()->height, 2160);
    EXPECT_EQ(probed.video()->frames, 11);

    const PipeThreads threads = pipe_threads(3840LL * 2160, std::thread::hardware_concurrency());
    const auto has = [](const std::vector<std::string>& args,
                        const std::vector<std::string>& part) {
        return std::search(args.begin(), args.end(), part.begin(), part.end()) != args.end();
    };
    int decoders = 0, encoders = 0;
    for (const std::vector<std::string>& args : runs.runs()) {
        if (has(args, {"yuv4mpegpipe"})) {
            ++decoders;
            if (threads.decoder > 0) {
                EXPECT_TRUE(has(args, {"-threads", std::to_string(threads.decoder), "-i"}));
            }
        }
        if (has(args, {"-f", "rawvideo"})) {
            ++encoders;
            const std::vector<std::string> capped = encoder_thread_args(threads);
            EXPECT_TRUE(has(args, capped));
        }
    }
    EXPECT_EQ(decoders, 1);
    EXPECT_EQ(encoders, 1);
}

TEST(RetimeRegion, SpeedOneShowsTheExactSourceFrames) {
    const TempDir dir;
    const std::string clip = testkit::make_test_clip(dir.path(), 1.0, 30).string();
    const std::string out = (dir / "same.mp4").string();
    const RetimeStats stats = retime_frames(testkit::job(),
                                            {.video_path = clip,
                                             .start = 0.2,
                                             .duration = 0.5,
                                             .fps = 30.0,
                                             .output_fps = 30.0,
                                             .output_frames = 15,
                                             .source_time = [](long long k) { return k / 30.0; }},
                                            out);
    EXPECT_EQ(stats.frames_written, 15);
    EXPECT_EQ(stats.frames_synthesised, 0);
    const auto source = decode_greys(clip);
    const auto output = decode_greys(out);
    ASSERT_EQ(output.size(), 15u);
    for (std::size_t k = 0; k < output.size(); ++k) {
        // The matching source frame (6 + k), far closer than either neighbour.
        const double same = psnr(output[k], source[6 + k]);
        EXPECT_GT(same, 40.0) << k;
        EXPECT_GT(same, psnr(output[k], source[5 + k]) + 10.0) << k;
        EXPECT_GT(same, psnr(output[k], source[7 + k]) + 10.0) << k;
    }
}

TEST(RetimeRegion, QuarterSpeedSquareAdvancesEvenlyAndReportsProgress) {
    const TempDir dir;
    const std::string clip = make_square_clip(dir, "30", 1.5, 180.0, "square.mp4");
    const std::string out = (dir / "slow.mp4").string();
    std::vector<std::pair<long long, long long>> progress;
    // The whole 1-s region at 0.25: 4 output frames per source frame.
    const RegionRenderResult r = render_variable_speed_region(
        testkit::job(), clip, 6, 36, 30.0, 0.0, 0.0, 1.0, 1.0, 0.25, 1.0, out, std::nullopt, true,
        "linear",
        {.engine = RenderEngine::frames,
         .progress = [&](long long done, long long total) { progress.emplace_back(done, total); }});
    EXPECT_TRUE(r.interpolated);
    const auto frames = decode_greys(out);
    ASSERT_GE(frames.size(), 100u);
    ASSERT_EQ(progress.size(), frames.size());
    for (std::size_t i = 0; i < progress.size(); ++i) {
        EXPECT_EQ(progress[i], std::make_pair(static_cast<long long>(i + 1),
                                              static_cast<long long>(frames.size())));
    }
    std::vector<double> steps;
    for (std::size_t k = 1; k < frames.size(); ++k)
        steps.push_back(centroid_x(frames[k]) - centroid_x(frames[k - 1]));
    const double mean = std::accumulate(steps.begin(), steps.end(), 0.0) / steps.size();
    double var = 0;
    for (double s : steps)
        var += (s - mean) * (s - mean);
    const double sd = std::sqrt(var / steps.size());
    EXPECT_NEAR(mean, 6.0 / 4.0, 0.05);
    std::string listing;
    for (double s : steps)
        listing += format_fixed(s, 2) + " ";
    EXPECT_LT(sd, 0.1 * mean) << "mean step " << mean << ": " << listing;
}

TEST(RetimeRegion, RepeatedSourceFramesAreNotInterpolationAnchors) {
    const TempDir dir;
    // A 15 fps square made 30 fps by repeating every picture, as a variable frame rate made
    // constant looks: frames 2j and 2j + 1 are one picture, 8 px on from the last.
    const std::string clip = (dir / "repeated.mp4").string();
    testkit::ffmpeg({"-f", "lavfi", "-i",
                     "color=c=0x404040:s=320x180:r=15:d=2[bg];color=c=white:s=24x24:r=15[sq];"
                     "[bg][sq]overlay=x='10+t*120':y=80:shortest=1,fps=30[out0]",
                     "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", clip});
    const std::string out = (dir / "slow.mp4").string();
    // Quarter speed from frame 10.1, so that no output frame falls on a source frame.
    const RetimeStats stats =
        retime_frames(testkit::job(),
                      {.video_path = clip,
                       .fps = 30.0,
                       .output_fps = 30.0,
                       .output_frames = 24,
                       .source_time = [](long long k) { return (10.1 + 0.25 * k) / 30.0; }},
                      out);
    EXPECT_EQ(stats.frames_synthesised, 24);
    const auto frames = decode_greys(out);
    ASSERT_EQ(frames.size(), 24u);
    // Between the distinct pictures the square moves 8 px per 2 source frames: 1 px per output
    // frame, without the stops a repeated anchor would make.
    std::string listing;
    for (std::size_t k = 1; k < frames.size(); ++k) {
        const double step = centroid_x(frames[k]) - centroid_x(frames[k - 1]);
        listing += format_fixed(step, 2) + " ";
        EXPECT_NEAR(step, 1.0, 0.25) << "output frame " << k;
    }
    SCOPED_TRACE(listing);
}

TEST(RetimeRegion, JoinsWithTheNeighbouringPiecesOnConsecutiveSourceFrames) {
    const TempDir dir;
    // 4 px per frame at 30 fps; a ramp piece from frame 15 to 60 between two normal pieces.
    const std::string clip = make_square_clip(dir, "30", 3.0, 120.0, "square.mp4");
    const std::string out = (dir / "ramped.mp4").string();
    const Ramp ramp = {.t0 = 0.5, .t1 = 0.6, .t2 = 1.0, .t3 = 1.4, .t4 = 1.9, .t5 = 2.0};
    for (const char* curve : {"ease", "hold"}) {
        Ramp shaped = ramp;
        shaped.curve = curve;
        const MultiRampResult r = render_multi_ramp(testkit::job(), clip, 90, 30.0, {shaped}, 0.25,
                                                    1.0, out, {.engine = RenderEngine::frames});
        ASSERT_FALSE(r.any_sharp_fallback);
        const auto frames = decode_greys(out);
        const auto source_at = [&](std::size_t k) { return (centroid_x(frames[k]) - 21.5) / 4.0; };
        const std::size_t ramp_end = 15 + std::llround((r.ramp_spans[0].end - 0.5) * 30.0);
        ASSERT_EQ(frames.size(), ramp_end + 30) << curve;
        // Across both joins and the frames next to them: one source frame per output frame
        // (the last map piece of a "hold" ramp still averages slow and normal speed, so the
        // steps before the last one are shorter there).
        for (std::size_t k :
             {std::size_t{13}, std::size_t{14}, std::size_t{15}, ramp_end - 1, ramp_end}) {
            EXPECT_NEAR(source_at(k + 1) - source_at(k), 1.0, 0.15) << curve << " frame " << k;
        }
        EXPECT_NEAR(source_at(ramp_end - 1), 59.0, 0.15) << curve;
        EXPECT_NEAR(source_at(ramp_end), 60.0, 0.15) << curve;
        // Never a repeated frame inside the ramp.
        for (std::size_t k = 15; k + 1 < ramp_end; ++k)
            EXPECT_GT(source_at(k + 1) - source_at(k), 0.05) << curve << " frame " << k;
    }
}

TEST(RetimeRegion, VetoedRegionsRunThePlainCommand) {
    const TempDir dir;
    const std::string clip = testkit::make_test_clip(dir.path(), 2.0, 30).string();
    const std::string out = (dir / "region.mp4").string();
    struct Row {
        const char* name;
        double slow;
        bool allow;
    };
    const Row rows[] = {{"interpolation forbidden", 0.5, false}, {"no slow motion", 1.5, true}};
    for (const Row& row : rows) {
        const testkit::RecordedRuns runs;
        const RegionRenderResult r = render_variable_speed_region(
            testkit::job(), clip, 15, 45, 30.0, 0.1, 0.3, 0.6, 0.8, row.slow, 1.0, out,
            std::nullopt, row.allow, "ease", FRAMES);
        EXPECT_FALSE(r.interpolated) << row.name;
        ASSERT_EQ(runs.runs().size(), 1u) << row.name;
        const auto [map, duration] =
            _build_timemap_expr(make_speed_fn(0.1, 0.3, 0.6, 0.8, row.slow), 1.0);
        EXPECT_EQ(runs.runs()[0].at(9), "setpts='(" + map + ")/TB',fps=30.0") << row.name;
        EXPECT_EQ(r.output_duration, duration);
    }
}

TEST(RetimeRegion, ACutInsideTheRegionShowsSourceFramesNotABlend) {
    const TempDir dir;
    const std::string clip = (dir / "mirror.mp4").string();
    // One second of a picture, then the same picture mirrored: a cut at frame 30.
    testkit::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30:duration=1", "-f", "lavfi",
                     "-i", "testsrc2=size=320x180:rate=30:duration=1", "-filter_complex",
                     "[1:v]hflip[m];[0:v][m]concat=n=2:v=1[v]", "-map", "[v]", "-c:v", "libx264",
                     "-preset", "ultrafast", "-pix_fmt", "yuv420p", clip});
    const std::string out = (dir / "slow.mp4").string();
    // Frames 20..40 at a constant 0.25: output frame k shows source moment 20 + k / 4, so
    // frames 37..39 fall between source frames 29 and 30, on either side of the cut.
    const RegionRenderResult r =
        render_variable_speed_region(testkit::job(), clip, 20, 40, 30.0, 0.0, 0.0, 1.0, 1.0, 0.25,
                                     1.0, out, std::nullopt, true, "linear", FRAMES);
    ASSERT_TRUE(r.interpolated);
    const auto source = decode_greys(clip);
    const auto frames = decode_greys(out);
    ASSERT_GE(frames.size(), 44u);
    for (std::size_t k = 36; k <= 40; ++k) {
        const double best = std::max(psnr(frames[k], source[29]), psnr(frames[k], source[30]));
        EXPECT_GT(best, 38.0) << "output frame " << k << " is a blend across the cut";
    }
    // Away from the cut the same region is interpolated.
    EXPECT_LT(std::max(psnr(frames[10], source[22]), psnr(frames[10], source[23])), 38.0);
}

}  // namespace
}  // namespace brindo
