#include "engine/jobs/ramp_job_internal.hpp"

#include <gtest/gtest.h>

namespace brindo {
namespace {

// Turbo's fast segments are held to the trimmed clip's frames like fast marker ranges: one
// partly outside is cut, one wholly outside goes.
TEST(RampPlan, TurboFastSegmentsStayInsideTheClip) {
    RampJobParams params;
    params.slow_intensity = 80;
    params.smoothness = 50;
    params.alternate_rhythm = true;
    PeakSelection selection;
    selection.fps = 30;
    selection.total_frames = 300;
    selection.shot_ranges = {{0, 300}};
    selection.peaks = {{140, 160}};
    selection.used_ai = true;
    selection.ai_fast_segments = {{-30, 10}, {40, 70}, {250, 400}, {300, 320}, {450, 500}};
    const RampJobPlan plan = plan_ramp_job(params, selection);
    EXPECT_EQ(plan.fast_segments, (std::vector<FrameRange>{{0, 10}, {40, 70}, {250, 300}}));
    EXPECT_GT(plan.segment_fast_speed, 1.0);
}

}  // namespace
}  // namespace brindo
