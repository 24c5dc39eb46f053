/*
 * Checks the arithmetic of the render plan: how moments or marker ranges given in frames become
 * ramps with six times, and how intensities become speeds. Each test builds a plan with literal
 * inputs, takes a ramp from it, turns its times back into frames through frames_of and compares
 * them with numbers worked out by hand. From t0 to t5 a ramp runs lead, transition down, core,
 * transition up, lead. The tests share no state, so they can run in any order.
 */
#include "engine/render/render_plan.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace brindo {
namespace {

// The ramp's times back in frames, as the assembly reads them.
struct Frames {
    long long t0, t1, t2, t3, t4, t5;
    // Compares all six frames, so one EXPECT_EQ checks a whole ramp; the stream operator below
    // makes a failure print the frames in order.
    friend bool operator==(const Frames&, const Frames&) = default;
    friend std::ostream& operator<<(std::ostream& os, const Frames& f) {
        return os << f.t0 << ' ' << f.t1 << ' ' << f.t2 << ' ' << f.t3 << ' ' << f.t4 << ' '
                  << f.t5;
    }
};

// Times are frame / fps in doubles, so multiplying back can land a hair beside the whole number.
// Rounding to nearest recovers the frame, where truncation could lose one.
Frames frames_of(const Ramp& r, double fps) {
    auto f = [fps](double t) { return static_cast<long long>(std::nearbyint(t * fps)); };
    return {f(r.t0), f(r.t1), f(r.t2), f(r.t3), f(r.t4), f(r.t5)};
}

// The other rows follow the same formula: 60 at 30 fps gives 1.02 s, 30.6 frames, cut to 30; 100
// gives 1.5 s, exactly 45. Rounding instead of truncating would turn 30 into 31.
TEST(RenderPlan, TransitionFramesTruncateTheDoubleProduct) {
    struct Row {
        double smoothness;
        double fps;
        long long expected;
    };
    // 0.3 + 0.5 * 1.2 is just below 0.9, so 50 at 30 fps gives 26; 0 at 24 fps gives 7 before
    // the lower bound.
    const Row rows[] = {{60, 30, 30}, {50, 30, 26}, {0, 24, 8}, {100, 30, 45}};
    for (const Row& row : rows) {
        EXPECT_EQ(transition_frames_of(row.smoothness, row.fps), row.expected)
            << row.smoothness << " at " << row.fps;
        // The moment has hundreds of free frames on both sides, so nothing clamps the transitions
        // and both show their full length.
        const RenderPlan plan =
            build_multi_render_plan(1000, row.fps, {{400, 450}}, 50, row.smoothness);
        const Frames f = frames_of(plan.ramps.at(0), row.fps);
        EXPECT_EQ(f.t2 - f.t1, row.expected);
        EXPECT_EQ(f.t4 - f.t3, row.expected);
    }
}

TEST(RenderPlan, LeadFramesWithContrast) {
    struct Row {
        double fps;
        long long lead;
    };
    // The expected leads equal 1.5 s truncated to frames: at 30000/1001 fps that is 44.955, hence
    // 44 and not 45.
    const Row rows[] = {{30.0, 45}, {30000.0 / 1001.0, 44}, {24.0, 36}};
    for (const Row& row : rows) {
        const RenderPlan plan =
            build_multi_render_plan(2000, row.fps, {{900, 950}}, 50, 60, {.contrast = true});
        const Frames f = frames_of(plan.ramps.at(0), row.fps);
        EXPECT_EQ(f.t1 - f.t0, row.lead) << row.fps;
        EXPECT_EQ(f.t5 - f.t4, row.lead) << row.fps;
    }
}

TEST(RenderPlan, SpeedsFromIntensities) {
    const RenderPlan slow = build_multi_render_plan(300, 30, {}, 70, 60);
    EXPECT_EQ(slow.slow_speed, 1.0 - 0.7 * 0.75);
    // The double result lies just above the literal 0.475, so exact equality with the expression
    // above holds only while the arithmetic keeps its form.
    EXPECT_GT(slow.slow_speed, 0.475);
    EXPECT_EQ(slow.fast_speed, 1.0);
    EXPECT_EQ(slow.region_start_frame, 0);
    EXPECT_EQ(slow.region_end_frame, 300);
    EXPECT_TRUE(slow.ramps.empty());

    const RenderPlan fast =
        build_multi_render_plan(300, 30, {}, 70, 60, {.contrast = true, .fast_intensity = 50});
    // Equals 1 + 4 * 0.5^1.5; the same expression at full intensity gives the 5.0 expected below.
    EXPECT_NEAR(fast.fast_speed, 2.41421356, 1e-8);
    // Without a fast intensity the slow one drives both speeds.
    EXPECT_EQ(build_multi_render_plan(300, 30, {}, 100, 60, {.contrast = true}).fast_speed, 5.0);

    const RenderPlan burst =
        build_multi_render_plan(300, 30, {}, 70, 60, {.core_speed_override = 1.8});
    EXPECT_EQ(burst.slow_speed, 1.8);
}

TEST(RenderPlan, WithoutContrastLeadsCoincideWithTheRamp) {
    const RenderPlan plan = build_multi_render_plan(600, 30, {{100, 130}, {300, 360}}, 70, 60);
    ASSERT_EQ(plan.ramps.size(), 2u);
    EXPECT_EQ(frames_of(plan.ramps[0], 30), (Frames{70, 70, 100, 130, 160, 160}));
    EXPECT_EQ(frames_of(plan.ramps[1], 30), (Frames{270, 270, 300, 360, 390, 390}));
    for (const Ramp& r : plan.ramps) {
        // Compared as raw doubles, since frames_of would round a tiny difference away.
        EXPECT_EQ(r.t0, r.t1);
        EXPECT_EQ(r.t5, r.t4);
        EXPECT_FALSE(r.crosses_cut);
        EXPECT_EQ(r.curve, "ease");
    }
}

TEST(RenderPlan, ContrastClampsToTheShot) {
    // One shot from frame 200 to 600; the moment starts `room` frames after the shot start.
    struct Row {
        long long room;
        Frames expected;
    };
    // The transition down takes half the room, at least 8 and at most 30 frames, and never more
    // than the room; the lead gets what is left, up to 45. Room 20 gives 10 and 10, room 120 gives
    // 30 and 45. The shot's end is far off, so the right side always gets its full 30 and 45.
    const Row rows[] = {
        {0, {200, 200, 200, 250, 280, 325}},    // ramp down clamped to the shot start
        {10, {200, 202, 210, 260, 290, 335}},   // transition 8 (the minimum), 2 frames of lead
        {20, {200, 210, 220, 270, 300, 345}},   // transition 10, 10 frames of lead
        {60, {200, 230, 260, 310, 340, 385}},   // full transition, 30 frames of lead
        {120, {245, 290, 320, 370, 400, 445}},  // full transition and lead
    };
    const std::vector<FrameRange> shots = {{0, 200}, {200, 600}, {600, 900}};
    for (const Row& row : rows) {
        const long long start = 200 + row.room;
        const RenderPlan plan = build_multi_render_plan(900, 30, {{start, start + 50}}, 70, 60,
                                                        {.contrast = true, .shot_ranges = shots});
        const Ramp& r = plan.ramps.at(0);
        EXPECT_EQ(frames_of(r, 30), row.expected) << "room " << row.room;
        EXPECT_FALSE(r.crosses_cut) << "room " << row.room;
    }
}

TEST(RenderPlan, WithoutContrastTheShotStillBoundsTheRamp) {
    const std::vector<FrameRange> shots = {{0, 200}, {200, 600}};
    const RenderPlan plan =
        build_multi_render_plan(600, 30, {{210, 580}}, 70, 60, {.shot_ranges = shots});
    // Without contrast no room is kept for a lead: the transitions take all 10 frames before the
    // moment and all 20 after it.
    EXPECT_EQ(frames_of(plan.ramps.at(0), 30), (Frames{200, 200, 210, 580, 600, 600}));
}

TEST(RenderPlan, MarkerRangesBoundTheWholeRamp) {
    struct Row {
        FrameRange marker;
        Frames expected;
    };
    // Each transition gets at most half the range, and the 8-frame minimum does not apply here.
    // With an odd length the spare frame goes to the ramp up, as the one-frame row shows.
    const Row rows[] = {
        {{100, 110}, {100, 100, 105, 105, 110, 110}},  // 5 down, empty core, 5 up
        {{100, 101}, {100, 100, 100, 100, 101, 101}},  // one frame: ramp up only
        {{100, 200}, {100, 100, 130, 170, 200, 200}},  // full transitions
        {{100, 100}, {100, 100, 100, 100, 100, 100}},  // empty range stays empty
    };
    for (const Row& row : rows) {
        const RenderPlan plan =
            build_multi_render_plan(900, 30, {row.marker}, 70, 60, {.markers_are_bounds = true});
        EXPECT_EQ(frames_of(plan.ramps.at(0), 30), row.expected) << row.marker.start;
    }
}

TEST(RenderPlan, MarkerAcrossACutTakesLeadsFromBothShots) {
    const std::vector<FrameRange> shots = {{0, 100}, {100, 150}, {150, 400}};
    const RenderPlan plan = build_multi_render_plan(
        400, 30, {{90, 170}}, 70, 60,
        {.contrast = true, .shot_ranges = shots, .markers_are_bounds = true});
    const Ramp& r = plan.ramps.at(0);
    // Leads are bounded by the first and the last shot the range touches.
    EXPECT_EQ(frames_of(r, 30), (Frames{45, 90, 120, 140, 170, 215}));
    // The cuts at 100 and 150 lie strictly between t0 and t5.
    EXPECT_TRUE(r.crosses_cut);
}

TEST(RenderPlan, CutAtTheLeadEdgeDoesNotCount) {
    // The leads stop exactly at the shot's cuts at 100 and 300.
    const std::vector<FrameRange> shots = {{0, 100}, {100, 300}, {300, 400}};
    const RenderPlan plan = build_multi_render_plan(
        400, 30, {{150, 250}}, 70, 60,
        {.contrast = true, .shot_ranges = shots, .markers_are_bounds = true});
    const Ramp& r = plan.ramps.at(0);
    // Full 45-frame leads fit here, ending 5 frames inside each cut.
    EXPECT_EQ(frames_of(r, 30), (Frames{105, 150, 180, 220, 250, 295}));
    EXPECT_FALSE(r.crosses_cut);

    // Full leads would reach 65 and 335, so they are clamped to the cuts. A ramp that only touches
    // a cut does not cross it.
    const RenderPlan wide = build_multi_render_plan(
        400, 30, {{110, 290}}, 70, 60,
        {.contrast = true, .shot_ranges = shots, .markers_are_bounds = true});
    EXPECT_EQ(frames_of(wide.ramps.at(0), 30), (Frames{100, 110, 140, 260, 290, 300}));
    EXPECT_FALSE(wide.ramps.at(0).crosses_cut);
}

TEST(RenderPlan, CurvesByPosition) {
    const std::vector<FrameRange> peaks = {{100, 130}, {300, 330}, {500, 530}};
    const RenderPlan some =
        build_multi_render_plan(900, 30, peaks, 70, 60, {.curves = {{"hold", "linear"}}});
    EXPECT_EQ(some.ramps.at(0).curve, "hold");
    EXPECT_EQ(some.ramps.at(1).curve, "linear");
    // A ramp beyond the end of the list falls back to "ease".
    EXPECT_EQ(some.ramps.at(2).curve, "ease");

    const RenderPlan none =
        build_multi_render_plan(900, 30, peaks, 70, 60, {.curves = std::vector<std::string>{}});
    for (const Ramp& r : none.ramps)
        EXPECT_EQ(r.curve, "ease");
}

TEST(RenderPlan, TimesAreWholeFramesOverFps) {
    const double fps = 30000.0 / 1001.0;
    const RenderPlan plan =
        build_multi_render_plan(3000, fps, {{1234, 1300}}, 70, 60, {.contrast = true});
    const Ramp& r = plan.ramps.at(0);
    // Exact equality requires the plan to divide a whole frame number by fps; adding up frame
    // durations could differ in the last bits.
    EXPECT_EQ(r.t2, 1234 / fps);
    EXPECT_EQ(r.t3, 1300 / fps);
    EXPECT_EQ(frames_of(r, fps).t2, 1234);
}

}  // namespace
}  // namespace brindo
