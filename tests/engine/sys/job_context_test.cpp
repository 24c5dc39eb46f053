#include "engine/sys/job_context.hpp"

#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "engine/sys/process.hpp"
#include "engine/sys/temp_files.hpp"
#include "tests/support/clips.hpp"

namespace brindo {
namespace {
namespace fs = std::filesystem;
using testkit::TempDir;

void write_file(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

TEST(JobContext, CancelRemovesTheJobsTemporaryPathsAndRefusesNewOnes) {
    JobContext job, other;
    const TempFile others_file(other, ".mp4");
    {
        const TempFile file(job, ".mp4");
        const TempFolder folder(job, "vimbal_multi_");
        write_file(folder.path() / "normal_0.mp4", "x");
        EXPECT_TRUE(job.cancel());
        EXPECT_FALSE(fs::exists(file.path()));
        EXPECT_FALSE(fs::exists(folder.path()));
        EXPECT_THROW(TempFile(job, ".mp4"), CancelledError);
        EXPECT_THROW(job.throw_if_cancelled(), CancelledError);
        EXPECT_FALSE(job.finish_work());
    }
    // Another job's files are not touched, and it goes on working.
    EXPECT_TRUE(fs::exists(others_file.path()));
    EXPECT_NO_THROW(other.throw_if_cancelled());
}

TEST(JobContext, PastItsPointOfNoReturnAJobIgnoresACancel) {
    JobContext job;
    const TempFile file(job, ".mp4");
    EXPECT_TRUE(job.finish_work());
    EXPECT_FALSE(job.cancel());
    EXPECT_FALSE(job.cancelled());
    EXPECT_TRUE(fs::exists(file.path()));
}

TEST(JobContext, CrashLeftoversGoByTheCompanionsOwnNamingOnly) {
    TempDir temp, renders;
    const struct {
        std::string name;
        bool in_renders;
        bool folder;
        std::string content;
        bool removed;
    } rows[] = {
        {"vimbal_0123456789abcdef.mp4", false, false, "trimmed", true},
        {"vimbal_fedcba9876543210.wav", false, false, "audio", true},
        {"vimbal_multi_0123456789abcdef", false, true, "", true},
        {"vimbal_0123456789abcdeg.mp4", false, false, "x", false},  // not hex
        {"vimbal_0123456789abcde.mp4", false, false, "x", false},   // 15 digits
        {"vimbal_0123456789ABCDEF.mp4", false, false, "x", false},  // upper case
        {"vimbal_0123456789abcdef.mov", false, false, "x", false},  // other suffix
        {"my_vimbal_0123456789abcdef.mp4", false, false, "x", false},
        {"vimbal_multi_0123456789abcdef0", false, true, "", false},  // 17 digits
        {"vimbal_multi_notrandomdigits00", false, true, "", false},
        {"vimbal_multi_0123456789abcdef.txt", false, false, "", false},
        {"vimbal_take_1765800000.mp4", true, false, "", true},  // an empty reservation
        {"vimbal_hyperlapse_x_1765800000_2.mp4", true, false, "", true},
        {"vimbal_take_1765800001.mp4", true, false, "rendered", false},
        {"take.mp4", true, false, "", false},
        // Temporary renders of any size go; finished renders never have such a name.
        {"vimbal_take_1765800002-part-0123456789abcdef.mp4", true, false, "half", true},
        {"vimbal_hyperlapse_x_1765800002_3-part-fedcba9876543210.mp4", true, false, "x", true},
        {"vimbal_take-part-0123456789abcdef_1765800003.mp4", true, false, "done", false},
        {"vimbal_take_1765800004-part-0123456789abcdeg.mp4", true, false, "x", false},
        {"vimbal_take_1765800005-part-0123456789abcdef.mov", true, false, "x", false},
        {"vimbal_take.mov", true, false, "", false},
    };
    for (const auto& row : rows) {
        const fs::path path = (row.in_renders ? renders.path() : temp.path()) / row.name;
        if (row.folder) {
            fs::create_directory(path);
            write_file(path / "list.txt", "file 'normal_0.mp4'\n");
        } else {
            write_file(path, row.content);
        }
    }
    // A user's folder named like a reservation is left alone too.
    fs::create_directory(renders / "vimbal_folder.mp4");
    const int removed = remove_crash_leftovers(temp.path(), renders.path());
    int expected = 0;
    for (const auto& row : rows) {
        const fs::path path = (row.in_renders ? renders.path() : temp.path()) / row.name;
        EXPECT_EQ(!fs::exists(path), row.removed) << row.name;
        expected += row.removed;
    }
    EXPECT_TRUE(fs::exists(renders / "vimbal_folder.mp4"));
    EXPECT_EQ(removed, expected);
}

TEST(JobContext, MissingFoldersAreNotAFailure) {
    EXPECT_EQ(remove_crash_leftovers("/nonexistent/brindo-temp", "/nonexistent/brindo-renders"), 0);
}

// The program's stop, in a child process of its own because it refuses all later work.
TEST(JobContextDeathTest, StopEndsEncodersAndRemovesEverythingStillHeld) {
    // Forked without re-running the test, so the child sees this test's folder; no other
    // thread runs at this point.
    GTEST_FLAG_SET(death_test_style, "fast");
    TempDir dir;
    const fs::path pid_file = dir / "pid";
    const fs::path report = dir / "report";
    const auto stop_while_a_job_runs = [&] {
        const auto job = std::make_shared<JobContext>();
        const auto stuck_job = std::make_shared<JobContext>();
        std::thread worker([&] {
            const TempFolder scratch(*job, "vimbal_multi_");
            write_file(report, scratch.path().string());
            try {
                run_process(*job,
                            {"sh", "-c", "echo $$ > \"$0\"; exec sleep 600", pid_file.string()});
            } catch (const CancelledError&) {
                // The job unwinds; the folder goes with it.
            }
        });
        worker.detach();
        // A job stuck elsewhere (here: this thread) still has its files removed.
        const TempFile stuck(*stuck_job, ".mp4");
        while (!fs::exists(pid_file) || fs::file_size(pid_file) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stop_jobs({job, stuck_job});
        std::_Exit(fs::exists(stuck.path()) ? 1 : 0);
    };
    EXPECT_EXIT(stop_while_a_job_runs(), ::testing::ExitedWithCode(0), "");
    int pid = 0;
    std::ifstream(pid_file) >> pid;
    ASSERT_GT(pid, 0);
    // The sleeping encoder was ended; give the kernel a moment to let it go.
    for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(::kill(pid, 0), 0);
    std::string scratch;
    std::ifstream(report) >> scratch;
    ASSERT_FALSE(scratch.empty());
    EXPECT_FALSE(fs::exists(scratch));
}

// The store keeps at most its size of keys and answers: the answer used longest ago goes
// first, a replaced answer counts once, and one larger than the store is not kept.
TEST(AnswerStore, KeepsTheAnswersUsedLastWithinItsSize) {
    AnswerStore store(30);  // keys of 1 byte, answers of 9: three entries fit
    store.keep("a", std::string(9, 'a'));
    store.keep("b", std::string(9, 'b'));
    store.keep("c", std::string(9, 'c'));
    EXPECT_EQ(store.bytes(), 30u);
    ASSERT_TRUE(store.find("a"));  // "b" is now the one used longest ago
    store.keep("d", std::string(9, 'd'));
    EXPECT_FALSE(store.find("b"));
    EXPECT_EQ(store.find("a"), std::string(9, 'a'));
    EXPECT_TRUE(store.find("c") && store.find("d"));
    store.keep("d", "short");
    EXPECT_EQ(store.find("d"), "short");
    EXPECT_EQ(store.bytes(), 26u);
    store.keep("e", std::string(40, 'e'));
    EXPECT_FALSE(store.find("e"));
    EXPECT_EQ(store.bytes(), 26u);
}

}  // namespace
}  // namespace brindo
