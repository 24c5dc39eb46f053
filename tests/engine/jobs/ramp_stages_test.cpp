#include "engine/jobs/ramp_job_internal.hpp"

#include <gtest/gtest.h>

namespace brindo {
namespace {

// The render's share of a one-pass job: from the end of the choice to the end of the render.
double render_share(const StageEnds& ends) {
    return ends.render - ends.choice;
}

// The one pass's render keeps more cores busy than its read, so on a machine of few cores it
// is a larger share of the job than where the shares were measured; from four cores on, and
// where the cores are unknown, the measured shares hold. The trim-and-pieces engines keep
// theirs on any machine.
TEST(RampStages, TheOnePassRenderWeighsMoreOnFewCores) {
    const RampJobWork work{.frames = 960, .pixels = 640.0 * 360.0, .engine = RenderEngine::frames};
    const auto on = [&](RampJobWork w, unsigned cores) {
        w.cores = cores;
        return stage_ends(w);
    };
    const double measured = render_share(on(work, 15));
    EXPECT_DOUBLE_EQ(render_share(on(work, 0)), measured);
    EXPECT_DOUBLE_EQ(render_share(on(work, 4)), measured);
    EXPECT_DOUBLE_EQ(render_share(on(work, 64)), measured);
    EXPECT_GT(render_share(on(work, 3)), measured);
    EXPECT_GT(render_share(on(work, 2)), render_share(on(work, 3)));
    // Two cores: the render weighs 1.75 times its measured share against the read.
    const StageEnds two = on(work, 2), fifteen = on(work, 15);
    EXPECT_NEAR(render_share(two) / two.analysis, 1.75 * render_share(fifteen) / fifteen.analysis,
                0.1 * render_share(two) / two.analysis);

    RampJobWork pieces = work;
    pieces.engine = RenderEngine::minterpolate;
    EXPECT_EQ(on(pieces, 2).render, on(pieces, 15).render);
}

}  // namespace
}  // namespace brindo
