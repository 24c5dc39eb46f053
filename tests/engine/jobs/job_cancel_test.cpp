// A cancel reaches every thread a job starts: the analysis pipeline, the frame-timing probe,
// the assembly's helpers and the retiming stage's decoder, flow and encoder.
#include "engine/jobs/clip_jobs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "engine/jobs/job_common.hpp"
#include "engine/sys/process.hpp"
#include "tests/support/clips.hpp"
#include "tests/support/job_bodies.hpp"

namespace brindo {
namespace {
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testkit::TempDir;

// Threads of this process right now.
int thread_count() {
    int n = 0;
    for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

int files_in(const fs::path& dir) {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir))
        ++n;
    return n;
}

struct Moment {
    const char* name;
    Json extra;
    // True once the job is where the cancel should find it.
    std::function<bool(JobContext&, const std::vector<std::string>& last_args)> reached;
};

TEST(JobCancel, NoThreadOfTheJobOutlivesTheCancelByASecond) {
    if (!fs::exists("/proc/self/task")) GTEST_SKIP() << "no /proc on this system";
    TempDir media, tmp;
    // Long enough that each moment below lasts well over the time it takes to see it.
    testkit::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30:duration=8", "-c:v",
                     "libx264", "-preset", "ultrafast", (media / "clip.mp4").string()});
    const fs::path clip = media / "clip.mp4";
    const std::string old_tmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    setenv("TMPDIR", tmp.path().c_str(), 1);

    std::mutex seen_lock;
    std::vector<std::string> last_args;
    set_process_observer([&](const std::vector<std::string>& args) {
        std::lock_guard guard(seen_lock);
        last_args = args;
    });
    const Moment moments[] = {
        {"analysis", Json::object(),
         [](JobContext& job, const std::vector<std::string>&) {
             const ProgressSnapshot p = job.progress().snapshot();
             return p.stage == JobStage::analysing && p.fraction > 0.12;
         }},
        {"retiming", Json::parse(R"({"marker_slow_ranges": [[30, 200]], "smoothness": 20})"),
         [](JobContext&, const std::vector<std::string>& args) {
             // The frame-by-frame stage's decoder streams raw pictures to it.
             return std::find(args.begin(), args.end(), "yuv4mpegpipe") != args.end();
         }},
    };
    for (const Moment& moment : moments) {
        SCOPED_TRACE(moment.name);
        Json extra = moment.extra;
        extra["custom_name"] = std::string("cancel-") + moment.name;
        const Json body = testkit::ramp_job_body(clip, 0, 240, extra);
        const int threads_before = thread_count();
        const int renders_before = testkit::names_containing(RENDERS_DIR(), extra["custom_name"]);
        {
            std::lock_guard guard(seen_lock);
            last_args.clear();
        }
        JobContext job;
        std::promise<std::exception_ptr> ended;
        std::future<std::exception_ptr> outcome = ended.get_future();
        std::thread runner([&] {
            try {
                run_clip_job(job, body);
                ended.set_value(nullptr);
            } catch (...) {
                ended.set_value(std::current_exception());
            }
        });
        // There, and with its helper threads working (the job's own thread is one more).
        bool reached = false;
        for (int i = 0; i < 3000 && !reached; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::lock_guard guard(seen_lock);
            reached = moment.reached(job, last_args) && thread_count() > threads_before + 1;
        }
        if (!reached) {
            job.cancel();
            runner.join();
            FAIL() << "the job never got there with its helper threads";
        }

        const auto cancelled_at = Clock::now();
        EXPECT_TRUE(job.cancel());
        const bool ended_in_time =
            outcome.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
        runner.join();
        // Every thread the job started is gone, not only the job's own.
        while (thread_count() > threads_before &&
               Clock::now() - cancelled_at < std::chrono::seconds(1)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(ended_in_time) << "the job went on working after the cancel";
        EXPECT_LE(thread_count(), threads_before) << "a thread of the job outlived the cancel";
        EXPECT_EQ(job.running_children(), 0u);
        const std::exception_ptr failure = outcome.get();
        ASSERT_TRUE(failure);
        EXPECT_THROW(std::rethrow_exception(failure), CancelledError);
        EXPECT_EQ(files_in(tmp.path()), 0) << "temporary files stayed";
        EXPECT_EQ(testkit::names_containing(RENDERS_DIR(), extra["custom_name"]), renders_before);
    }
    set_process_observer({});
    old_tmp.empty() ? unsetenv("TMPDIR") : setenv("TMPDIR", old_tmp.c_str(), 1);
}

}  // namespace
}  // namespace brindo
