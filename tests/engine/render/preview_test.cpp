#include "engine/render/preview.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace brindo {
namespace {

std::vector<int> frames_of(int n) {
    std::vector<int> frames;
    for (int i = 0; i < n; ++i)
        frames.push_back(3 * (i + 1));
    return frames;
}

TEST(PeakRegion, WindowLengthFollowsTheFrameRate) {
    // A single bump of one sample: the best window is the first one that contains it, so its
    // start is `window` - 1 samples before the bump.
    struct Row {
        double fps;
        int window;
    };
    for (const Row row : {Row{30.0, 10}, Row{30000.0 / 1001.0, 9}, Row{24.0, 8}}) {
        std::vector<double> curve(40, 0.0);
        curve[25] = 5.0;
        const Moment m = find_peak_region(curve, frames_of(40), row.fps);
        EXPECT_EQ(m.start_frame, 3 * (25 - row.window + 1 + 1)) << row.fps;
        EXPECT_EQ(m.end_frame, 3 * (25 + 1 + 1)) << row.fps;
        EXPECT_DOUBLE_EQ(m.score, 5.0 / row.window) << row.fps;
    }
}

TEST(PeakRegion, TiesKeepTheEarliestWindowAndTheEndIsClamped) {
    std::vector<double> curve(12, 1.0);  // every window of 10 sums to 10
    const Moment m = find_peak_region(curve, frames_of(12), 30.0);
    EXPECT_EQ(m.start_frame, 3);
    EXPECT_EQ(m.end_frame, 33);  // the sample just after the window
    EXPECT_DOUBLE_EQ(m.score, 1.0);

    curve.back() = 2.0;  // the last window wins and reaches the end
    const Moment last = find_peak_region(curve, frames_of(12), 30.0);
    EXPECT_EQ(last.start_frame, 9);
    EXPECT_EQ(last.end_frame, 36);
    EXPECT_DOUBLE_EQ(last.score, 1.1);
}

TEST(PeakRegion, AShotNoLongerThanTheWindowIsOneMoment) {
    const Moment m = find_peak_region({1.0, 2.0, 6.0}, {30, 33, 36}, 30.0);
    EXPECT_EQ(m.start_frame, 30);
    EXPECT_EQ(m.end_frame, 36);
    EXPECT_DOUBLE_EQ(m.score, 3.0);
    EXPECT_THROW(find_peak_region({}, {}, 30.0), std::invalid_argument);
}

TEST(PeakAcrossShots, EarlierShotWinsATieAndShortShotsAreIgnored) {
    // Shots (0, 4) and (5, 10) at 30 fps with a window of 2 samples (min 0.2 s); the sample at
    // position 4 is a one-sample shot and belongs to no shot.
    const std::vector<double> curve = {0, 4, 4, 0, 99, 0, 4, 4, 0, 0};
    const std::vector<bool> cuts = {false, false, false, false, true,
                                    true,  false, false, false, false};
    const auto best = find_best_peak_across_shots(curve, frames_of(10), cuts, 30.0, 0.2);
    ASSERT_TRUE(best.has_value());
    EXPECT_EQ(best->start_frame, 6);
    EXPECT_EQ(best->end_frame, 12);
    EXPECT_DOUBLE_EQ(best->score, 4.0);

    std::vector<double> later = curve;
    later[7] = 4.5;
    const auto second = find_best_peak_across_shots(later, frames_of(10), cuts, 30.0, 0.2);
    EXPECT_EQ(second->start_frame, 21);
}

TEST(PeakAcrossShots, NoShotNoMoment) {
    EXPECT_FALSE(find_best_peak_across_shots({}, {}, {}, 30.0).has_value());
    EXPECT_FALSE(find_best_peak_across_shots({1.0}, {3}, {false}, 30.0).has_value());
}

TEST(SingleRampPlan, DefaultsAndClamping) {
    struct Row {
        const char* name;
        long long peak_start, peak_end;
        bool contrast;
        long long region_start, region_end;
        double t1, t2, t3, t4;
    };
    // Intensity 70, smoothness 60 at 30 fps: transitions of 30 frames, 90 frames of context.
    const Row rows[] = {
        {"middle", 300, 330, false, 180, 450, 3.0, 4.0, 5.0, 6.0},
        {"near the start", 20, 50, false, 0, 170, 0.0, 20 / 30.0, 50 / 30.0, 80 / 30.0},
        {"near the end", 560, 590, true, 440, 600, 3.0, 4.0, 5.0, 160 / 30.0},
    };
    for (const Row& row : rows) {
        const SingleRampPlan p = build_render_plan(600, 30.0, row.peak_start, row.peak_end, 70, 60,
                                                   90, 90, row.contrast);
        EXPECT_EQ(p.region_start_frame, row.region_start) << row.name;
        EXPECT_EQ(p.region_end_frame, row.region_end) << row.name;
        EXPECT_DOUBLE_EQ(p.t1, row.t1) << row.name;
        EXPECT_DOUBLE_EQ(p.t2, row.t2) << row.name;
        EXPECT_DOUBLE_EQ(p.t3, row.t3) << row.name;
        EXPECT_DOUBLE_EQ(p.t4, row.t4) << row.name;
        EXPECT_EQ(p.slow_speed, 1.0 - 0.7 * 0.75) << row.name;
        EXPECT_NEAR(p.fast_speed, row.contrast ? 3.3426 : 1.0, 1e-4) << row.name;
    }
}

}  // namespace
}  // namespace brindo
