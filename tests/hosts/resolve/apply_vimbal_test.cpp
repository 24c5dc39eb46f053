// apply_vimbal_to_clip with the real ramp job on a clip made at test time.
#include "hosts/resolve/timeline_adapter.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/hosts/resolve/fake_resolve.hpp"
#include "tests/support/clips.hpp"

namespace brindo {
namespace {
using namespace brindo::testkit;
namespace fs = std::filesystem;

// Drives the adapter end to end: the real job analyses and renders the clip, while project, pool
// and timelines are in-memory fakes, so ffmpeg is needed but Resolve is not.
TEST(ApplyVimbal, RealRampJobRendersAndTheFileGoesOnANewTimeline) {
    TempDir dir;
    // A still background whose small square sweeps the frame only from 1 s to 2 s of 3 s.
    const fs::path clip = dir / "burst.mp4";
    // From 1 s to 2 s, x is (t-1)*700 modulo 280: the 40-pixel square travels 700 pixels, two and
    // a half sweeps, and stays inside the 320-pixel frame. Outside that second it rests at x = 20.
    ffmpeg({"-filter_complex",
            "color=c=0x303030:s=320x180:r=30:d=3[bg];testsrc2=s=40x40:r=30:d=3[fg];"
            "[bg][fg]overlay=x='if(between(t,1,2),mod((t-1)*700,280),20)':y=70:shortest=1",
            "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", clip.string()});

    FakeProject project;
    auto timeline = project.add_timeline("Timeline 1");
    timeline->add_clip("Burst", 90, Json{{"File Path", clip.string()}, {"FPS", "30"}});
    // add_clip starts the source range at frame 100, which lies past the end of this 90-frame
    // file, so the range is set to the whole clip: 3 s at 30 fps.
    timeline->video1[0]->source_start = 0;
    timeline->video1[0]->source_end = 90;
    // The fake pool reports this for whatever is imported; it is not measured from the render.
    project.pool->imported_properties = Json{{"Frames", "120"}};

    std::vector<double> sleeps;
    ::testing::internal::CaptureStdout();
    const auto result =
        apply_vimbal_to_clip(project, *timeline, 0, 80, 50, false, std::nullopt, run_ramp_job_here,
                             [&](double s) { sleeps.push_back(s); });
    const std::string out = ::testing::internal::GetCapturedStdout();

    // rfind from position 0 can only match at the start, so this is a prefix check.
    EXPECT_EQ(out.rfind("Brindo encontradas: [{\"start_seconds\": ", 0), 0u) << out;
    ASSERT_EQ(project.pool->imported.size(), 1u);
    const fs::path rendered = project.pool->imported[0];
    EXPECT_TRUE(fs::is_regular_file(rendered)) << rendered;
    EXPECT_EQ(rendered.filename().string().rfind("vimbal_burst_", 0), 0u) << rendered;
    EXPECT_GT(probe(rendered).duration, 3.0);  // the slowed moment makes it longer

    EXPECT_EQ(result.get(), project.timelines.back().get());
    EXPECT_EQ(project.timelines.back()->name, "Burst - Brindo");
    EXPECT_EQ(project.timelines.back()->video1.size(), 1u);
    EXPECT_TRUE(project.timelines.back()->added.empty());
    // The fake pool has no failures queued, so no retry may have waited.
    EXPECT_TRUE(sleeps.empty());
    fs::remove(rendered);
}

}  // namespace
}  // namespace brindo
