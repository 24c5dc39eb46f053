// Job progress: stages that never move the fraction back, counted work routed to the right
// listener, and an encoder's own progress lines read from its standard error.
#include "engine/sys/job_progress.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "engine/sys/job_context.hpp"
#include "engine/sys/media_probe.hpp"
#include "engine/sys/process.hpp"

namespace brindo {
namespace {

TEST(EncoderProgressLines, LastCompleteTimeIsRead) {
    struct Case {
        const char* text;
        std::optional<double> seconds;
    };
    const Case cases[] = {
        {"frame=   12 fps=0.0 q=28.0 size=0kB time=00:00:00.40 bitrate=N/A speed=0.8x", 0.4},
        {"time=00:00:01.00 bitrate=1\rframe= 60 time=00:00:02.00 bitrate=2\r", 2.0},
        // A line cut off in the middle of its time: the complete one before it counts.
        {"time=00:00:01.00 bitrate=1\rframe= 60 time=00:00:0", 1.0},
        {"frame=  100 time=01:02:03.25 bitrate=x", 3723.25},
        {"frame=    0 fps=0.0 q=0.0 size=0kB time=N/A bitrate=N/A", std::nullopt},
        {"Input #0, lavfi, from 'testsrc':\n  Duration: N/A, start: 0.000000", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(last_encoder_time(c.text), c.seconds) << c.text;
    }
}

TEST(EncoderProgressLines, LastCompleteFrameCounterIsRead) {
    struct Case {
        const char* text;
        std::optional<double> frames;
    };
    const Case cases[] = {
        {"frame=   68 fps=0.0 q=22.0 size=0kB time=00:00:00.93 bitrate=0.4kbits/s", 68},
        {"frame=   68 fps=0.0 q=22.0\rframe=  120 fps=101 q=-1.0 Lsize=628kB", 120},
        // The counter still being written: the complete one before it counts.
        {"frame=   68 fps=0.0 q=22.0\rframe=  12", 68},
        {"frame=    0 fps=0.0 q=0.0 size=0kB time=N/A", 0},
        {"Input #0, lavfi, from 'testsrc':\n  Duration: N/A, start: 0.000000", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(last_encoder_frames(c.text), c.frames) << c.text;
    }
}

// The written time trails the frames handed to the encoder by its look-ahead; with the
// frame count known, the counter leads.
TEST(EncoderProgressLines, TheFrameCounterLeadsTheWrittenTime) {
    std::vector<double> seen;
    const auto reader = encoder_progress_reader([&](double f) { seen.push_back(f); }, 4.0, 120.0);
    reader("frame=   60 fps=0.0 q=22.0 size=0kB time=00:00:00.50 bitrate=N/A\r");
    reader("frame=   90 fps=50 q=22.0 size=0kB time=00:00:03.60 bitrate=N/A\r");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_DOUBLE_EQ(seen[0], 0.5);
    EXPECT_DOUBLE_EQ(seen[1], 0.9);
    // Without a frame count only the time counts.
    seen.clear();
    encoder_progress_reader([&](double f) { seen.push_back(f); }, 4.0)(
        "frame=   60 fps=0.0 q=22.0 size=0kB time=00:00:00.50 bitrate=N/A\r");
    EXPECT_EQ(seen, std::vector<double>{0.125});
}

TEST(JobProgressStages, FractionNeverGoesBackAndFinishingIsWhole) {
    JobProgress progress;
    EXPECT_EQ(progress.snapshot().stage, JobStage::waiting);
    EXPECT_EQ(progress.snapshot().fraction, 0.0);
    progress.enter(JobStage::analysing, 0.1, 0.3);
    progress.report(0.5);
    EXPECT_DOUBLE_EQ(progress.snapshot().fraction, 0.2);
    progress.report(0.25);  // a slower thread's late report
    EXPECT_DOUBLE_EQ(progress.snapshot().fraction, 0.2);
    progress.enter(JobStage::choosing, 0.05, 0.4);  // begins below what was reached
    EXPECT_EQ(progress.snapshot().stage, JobStage::choosing);
    EXPECT_DOUBLE_EQ(progress.snapshot().fraction, 0.2);
    progress.report(2.0);
    EXPECT_DOUBLE_EQ(progress.snapshot().fraction, 0.4);
    progress.finish();
    progress.enter(JobStage::rendering, 0.5, 0.9);  // after the end nothing changes
    const ProgressSnapshot done = progress.snapshot();
    EXPECT_EQ(done.stage, JobStage::done);
    EXPECT_EQ(done.fraction, 1.0);
    EXPECT_EQ(done.eta_seconds, 0.0);
    EXPECT_STREQ(stage_name(done.stage), "listo");
}

TEST(JobProgressStages, EstimateNeedsSomeWorkDone) {
    EXPECT_EQ(remaining_seconds(0.5, 0.5), std::nullopt);    // too early
    EXPECT_EQ(remaining_seconds(10.0, 0.01), std::nullopt);  // too little done
    EXPECT_DOUBLE_EQ(*remaining_seconds(10.0, 0.25), 30.0);
    EXPECT_EQ(remaining_seconds(10.0, 1.0), 0.0);
}

TEST(JobProgressStages, WorkReportsMoveTheCurrentStage) {
    JobContext job;
    job.enter_stage(JobStage::rendering, 0.5, 0.7);
    const WorkSink stage = job.stage_sink();
    report_work(stage, 1, 2);
    EXPECT_DOUBLE_EQ(job.progress().snapshot().fraction, 0.6);
    report_work(stage, 0, 0);  // nothing to count: ignored
    report_work({}, 1, 1);     // nobody listening
    EXPECT_DOUBLE_EQ(job.progress().snapshot().fraction, 0.6);
    report_work(stage, 2, 2);
    EXPECT_DOUBLE_EQ(job.progress().snapshot().fraction, 0.7);
}

TEST(JobProgressStages, AWaitingJobHasNoEstimateAndItsClockStartsWithTheWork) {
    JobProgress progress;
    const ProgressSnapshot waiting = progress.snapshot();
    EXPECT_STREQ(stage_name(waiting.stage), "en espera");
    EXPECT_EQ(waiting.fraction, 0.0);
    EXPECT_EQ(waiting.eta_seconds, std::nullopt);
    progress.enter(JobStage::trimming, 0.0, 0.1);
    EXPECT_STREQ(stage_name(progress.snapshot().stage), "recortando");
}

TEST(EncoderProgress, AnEncoderRunReportsItsOutputTime) {
    std::vector<double> seen;
    JobContext job;
    const ProcessResult r =
        run_process(job,
                    {"ffmpeg", "-y", "-f", "lavfi", "-i", "testsrc=s=320x240:r=30:d=3", "-c:v",
                     "libx264", "-preset", "ultrafast", "-f", "null", "-"},
                    {.progress = [&](double f) { seen.push_back(f); }, .progress_seconds = 3.0});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    ASSERT_FALSE(seen.empty());
    EXPECT_NEAR(seen.back(), 1.0, 0.05);
    // Without a sink nothing listens.
    EXPECT_FALSE(encoder_progress_reader({}, 3.0));
}

TEST(FrameTimestamps, UnequalGapsVary) {
    struct Case {
        std::vector<double> timestamps;
        bool varies;
    };
    const double f = 1.0 / 30;
    const Case cases[] = {
        {{0, f, 2 * f, 3 * f, 4 * f}, false},
        {{2 * f, 0, 4 * f, f, 3 * f}, false},  // decoding order
        {{0, f, 3 * f, 4 * f, 5 * f}, true},   // one frame lasts twice as long
        {{0, f, 1.2 * f, 3 * f, 4 * f}, true},
        {{0, f}, false},
        {{0, 0, 0, 0}, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(timestamps_vary(c.timestamps), c.varies);
    }
}

}  // namespace
}  // namespace brindo
