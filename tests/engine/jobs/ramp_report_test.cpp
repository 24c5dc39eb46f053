/*
 * Builds a ramp plan and a render result by hand and checks the JSON record that report_ramp_job
 * makes of them, so no clip is decoded or encoded. Plan times are seconds of the clip and rendered
 * spans are seconds of the output; the report joins the two through each piece's ramp index and
 * input start. The first test checks the slow and fast spans under different settings, the second
 * the optional detail block, its place among the keys and its speed curve.
 */
#include "engine/jobs/ramp_job_internal.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace brindo {
namespace {

// The inner times sit half a second inside t1 and t4, so t4 must be at least one second after t1
// to keep the six times in order.
Ramp ramp(double t0, double t1, double t4, double t5) {
    Ramp r;
    r.t0 = t0, r.t1 = t1, r.t2 = t1 + 0.5, r.t3 = t4 - 0.5, r.t4 = t4, r.t5 = t5;
    return r;
}

// Uses at(), so an entry lacking either key throws and fails the test instead of reading as zero.
std::vector<std::pair<double, double>> spans(const Json& list) {
    std::vector<std::pair<double, double>> out;
    for (const Json& s : list)
        out.emplace_back(s.at("start_seconds").get<double>(), s.at("end_seconds").get<double>());
    return out;
}

// The expected ramps are listed in render order, like ramp_spans, while the expected fast spans
// are in time order.
struct Case {
    const char* name;
    bool contrast;
    bool markers;
    double slow_speed, fast_speed;
    std::vector<std::pair<double, double>> ramps, fast;
};

// Two plan ramps rendered in reverse order, the second piece starting 0.5 s after its t0
// because the first overlapped it; one fast segment from the assembly.
TEST(RampReport, SpansFollowThePiecesAndThePlan) {
    // With markers, the piece shown from 10.0 starts at input 5.5, so t1 = 6 and t4 = 8 land at
    // 10.5 and 12.5 at speed 1. With contrast at 2x, the same piece reaches t1 after 0.25 s and t2
    // = 6.5 after 0.5 s, which gives the lead 10.0 to 10.25 and a slow start at 10.5. The closing
    // lead is measured back from the rendered end: t5 - t4 = 1 s takes 0.5 s, hence 13.5 to 14.0.
    const std::vector<Case> cases = {
        {"whole pieces without contrast",
         false,
         false,
         0.5,
         1.0,
         {{10.0, 14.0}, {2.0, 6.0}},
         {{20.0, 21.0}}},
        {"markers: t1..t4 through the time map, from where the piece really starts",
         false,
         true,
         1.0,
         1.0,
         {{10.5, 12.5}, {2.5, 4.5}},
         {{20.0, 21.0}}},
        // Constant 2x keeps the arithmetic plain: the slow part starts after the lead-in and
        // the slow-down, a quarter second each.
        {"contrast: the leads are fast spans, sorted with the segments",
         true,
         false,
         2.0,
         2.0,
         {{10.5, 14.0}, {2.5, 6.0}},
         {{2.0, 2.25}, {5.75, 6.0}, {10.0, 10.25}, {13.5, 14.0}, {20.0, 21.0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RampJobParams params;
        params.contrast = c.contrast;
        // A list that is present but empty is enough to select the marker spans; the ramps
        // themselves come from the plan.
        if (c.markers) params.marker_slow_ranges = std::vector<FrameRange>{};
        PeakSelection selection;
        selection.used_ai = true;
        selection.credits_remaining = 7;
        RampJobPlan plan;
        plan.plan.slow_speed = c.slow_speed;
        plan.plan.fast_speed = c.fast_speed;
        plan.plan.ramps = {ramp(1.0, 1.5, 3.5, 4.0), ramp(5.0, 6.0, 8.0, 9.0)};
        // With a linear curve and both speeds at 1, output time advances exactly as input time
        // does.
        if (c.markers) {
            for (Ramp& r : plan.plan.ramps)
                r.curve = "linear";
        }
        MultiRampResult rendered;
        // These three lists run in parallel: entry 0 is the plan's ramp 1, shown from 10 s to 14 s
        // and read from 5.5 s of the clip.
        rendered.ramp_spans = {{10.0, 14.0}, {2.0, 6.0}};
        rendered.ramp_indices = {1, 0};
        rendered.ramp_input_starts = {5.5, 1.0};
        rendered.fast_spans = {{20.0, 21.0}};
        rendered.any_sharp_fallback = true;

        const Json result = report_ramp_job(params, selection, plan, rendered, "/r/out.mp4");
        EXPECT_EQ(result.at("render_path"), "/r/out.mp4");
        // Plan order, not render order.
        const auto got = spans(result.at("ramps"));
        ASSERT_EQ(got.size(), 2u);
        EXPECT_NEAR(got[0].first, c.ramps[1].first, 1e-6);
        EXPECT_NEAR(got[0].second, c.ramps[1].second, 1e-6);
        EXPECT_NEAR(got[1].first, c.ramps[0].first, 1e-6);
        EXPECT_NEAR(got[1].second, c.ramps[0].second, 1e-6);
        // Compared exactly, order included, so the contrast leads must already be merged among the
        // segments by start time.
        EXPECT_EQ(spans(result.at("fast_segments")), c.fast);
        EXPECT_EQ(result.at("used_ai"), true);
        EXPECT_EQ(result.at("credits_remaining"), 7);
        EXPECT_EQ(result.at("sharp_slow_fallback"), true);
    }
}

}  // namespace
}  // namespace brindo

namespace brindo {
namespace {

// "detalle" comes only when asked, after every other key and before "avisos", and leaves the
// rest of the record as it was, byte for byte.
TEST(RampReport, DetailOnlyWhenAskedAndJustBeforeTheNotices) {
    PeakSelection selection;
    selection.fps = 10;
    selection.total_frames = 100;
    // The one inner boundary, 40, is the expected cut frame. The flag set in is_cut for sample 9
    // must not add another.
    selection.shot_ranges = {{0, 40}, {40, 100}};
    selection.sample_indices = {3, 6, 9};
    selection.is_cut = {false, false, true};
    selection.raw_curve = {0.5, 1.25, 3.0};
    selection.variable_frame_rate = true;  // gives a notice
    RampJobPlan plan;
    plan.plan.slow_speed = 0.5;
    plan.plan.fast_speed = 2.0;
    // At 10 fps, 6.04 s is frame 60.4 and must be reported as the whole frame 60; likewise t2,
    // 6.54 s, becomes 65.
    plan.plan.ramps = {ramp(1.0, 1.5, 3.5, 4.0), ramp(5.0, 6.04, 8.0, 9.0)};
    plan.plan.ramps[1].curve = "linear";
    plan.fast_segments = {{60, 80}};
    // Differs from the plan's fast speed of 2.0, so the checks can tell a segment's speed from a
    // ramp's lead speed.
    plan.segment_fast_speed = 2.5;
    MultiRampResult rendered;
    rendered.ramp_spans = {{0.0, 4.0}, {5.0, 9.0}};
    rendered.ramp_indices = {0, 1};
    rendered.ramp_input_starts = {1.0, 5.0};
    rendered.fast_spans = {{20.0, 21.0}};
    rendered.output_seconds = 25.0;

    RampJobParams params;
    const Json plain = report_ramp_job(params, selection, plan, rendered, "/r/out.mp4");
    params.detalle = true;
    Json detailed = report_ramp_job(params, selection, plan, rendered, "/r/out.mp4");
    ASSERT_TRUE(plain.contains("avisos"));
    EXPECT_FALSE(plain.contains("detalle"));
    std::vector<std::string> keys;
    for (const auto& [key, value] : detailed.items())
        keys.push_back(key);
    // Guards the size() - 2 index below, which would wrap around on a shorter list.
    ASSERT_GE(keys.size(), 2u);
    EXPECT_EQ(keys[keys.size() - 2], "detalle");
    EXPECT_EQ(keys.back(), "avisos");
    // The speed over output time: 1.0 between the pieces, each ramp from its leads' fast speed
    // down to its slow speed inside its span, the fast stretch flat, from 0 to the output's end.
    const Json curve = detailed.at("detalle").at("speed_curve");
    ASSERT_GE(curve.size(), 4u);
    EXPECT_EQ(curve.front(), Json::array({0.0, 2.0}));  // the first ramp's fast lead-in
    EXPECT_EQ(curve.back(), Json::array({25.0, 1.0}));
    // Both bounds are exclusive, which leaves out points lying exactly on a span's edge, where the
    // speed of the neighbouring stretch may also appear.
    const auto speed_in = [&curve](double from, double to) {
        std::vector<double> speeds;
        for (const Json& pt : curve)
            if (pt[0].get<double>() > from && pt[0].get<double>() < to)
                speeds.push_back(pt[1].get<double>());
        return speeds;
    };
    // Equal times are allowed, since a sudden change of speed needs two points at one instant.
    for (std::size_t k = 1; k < curve.size(); ++k)
        EXPECT_LE(curve[k - 1][0].get<double>(), curve[k][0].get<double>()) << k;
    for (const auto& [from, to] : {std::pair{0.0, 4.0}, std::pair{5.0, 9.0}}) {
        const std::vector<double> ramp = speed_in(from, to);
        ASSERT_FALSE(ramp.empty());
        EXPECT_DOUBLE_EQ(*std::min_element(ramp.begin(), ramp.end()), 0.5);
        EXPECT_LE(*std::max_element(ramp.begin(), ramp.end()), 2.0);
    }
    for (const double v : speed_in(20.0, 21.0))
        EXPECT_DOUBLE_EQ(v, 2.5);
    // The curve was checked by its properties above; the rest is compared as text, which also
    // fixes the key order and number format.
    detailed["detalle"].erase("speed_curve");
    EXPECT_EQ(to_json_line(detailed.at("detalle")),
              R"({"fps": 10.0, "total_frames": 100, "sample_frames": [3, 6, 9], )"
              R"("motion": [0.5, 1.25, 3.0], "cut_frames": [40], "ramps": [)"
              R"({"t0": 10, "t1": 15, "t2": 20, "t3": 30, "t4": 35, "t5": 40, )"
              R"("slow_speed": 0.5, "fast_speed": 2.0, "curve": "ease"}, )"
              R"({"t0": 50, "t1": 60, "t2": 65, "t3": 75, "t4": 80, "t5": 90, )"
              R"("slow_speed": 0.5, "fast_speed": 2.0, "curve": "linear"}], )"
              R"("fast_segments": [{"start_frame": 60, "end_frame": 80, "speed": 2.5}], )"
              R"("output_seconds": 25.0})");
    detailed.erase("detalle");
    EXPECT_EQ(to_json_line(detailed), to_json_line(plain));

    // Modes without a motion analysis still give the lists, empty.
    selection.raw_curve.clear();
    const Json cut_only = report_ramp_job(params, selection, plan, rendered, nullptr);
    EXPECT_EQ(cut_only.at("detalle").at("sample_frames"), Json::array());
    EXPECT_EQ(cut_only.at("detalle").at("motion"), Json::array());
    EXPECT_EQ(cut_only.at("detalle").at("cut_frames"), Json::array({40}));
}

}  // namespace
}  // namespace brindo
