#include "engine/sys/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "engine/sys/job_context.hpp"
#include "tests/support/clips.hpp"

namespace brindo {
namespace {

TEST(Process, CapturesBothStreamsWithoutDeadlockOnLargeOutput) {
    // Several megabytes on each stream: a reader that drains one to the end first would hang.
    const ProcessResult r = run_process(
        {"sh", "-c", "head -c 3000000 /dev/zero; head -c 3000000 /dev/zero >&2; exit 3"});
    EXPECT_EQ(r.exit_status, 3);
    EXPECT_EQ(r.out.size(), 3000000u);
    EXPECT_EQ(r.err.size(), 3000000u);
}

TEST(Process, ArgumentsPassUnchangedWithoutAShell) {
    const ProcessResult r = run_process({"printf", "%s|", "a b", "it's", "$HOME", ";ls"});
    EXPECT_EQ(r.out, "a b|it's|$HOME|;ls|");
}

TEST(Process, StandardInputIsEmpty) {
    EXPECT_EQ(run_process({"cat"}).out, "");
}

TEST(Process, FailureNamesCommandStatusAndStderrTail) {
    try {
        run_checked({"sh", "-c", "echo one >&2; echo two >&2; exit 7"});
        FAIL() << "expected a ProcessError";
    } catch (const ProcessError& e) {
        const std::string msg = e.what();
        EXPECT_NE(msg.find("sh exited with status 7"), std::string::npos) << msg;
        EXPECT_NE(msg.find("one\ntwo"), std::string::npos) << msg;
    }
}

TEST(Process, MissingProgramIsAProcessError) {
    EXPECT_THROW(run_process({"brindo-no-such-program"}), ProcessError);
}

TEST(Process, ConcurrentChildrenDoNotHoldEachOthersPipes) {
    // A long child started on another thread must not keep this short child's pipes open.
    std::thread slow([] { run_process({"sleep", "2"}); });
    const auto t0 = std::chrono::steady_clock::now();
    run_process({"true"});
    const auto waited = std::chrono::steady_clock::now() - t0;
    slow.join();
    EXPECT_LT(waited, std::chrono::milliseconds(1500));
}

// Regression: every encoder child inherited the listening socket, so after the companion was
// stopped the orphan kept the port and a new companion could not start.
TEST(Process, ChildInheritsOnlyItsStandardStreams) {
    if (!std::filesystem::exists("/proc/self/fd")) GTEST_SKIP() << "no /proc on this system";
    // Descriptors opened without close-on-exec, as a library might: a listening socket and a
    // plain file.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    const int file = ::open("/proc/self/exe", O_RDONLY);
    ASSERT_GE(file, 0);
    // The shell lists its own descriptors through ls while it waits for it.
    const ProcessResult r = run_process({"sh", "-c", "ls /proc/$$/fd"});
    ::close(listener);
    ::close(file);
    EXPECT_EQ(r.out, "0\n1\n2\n");
}

// Restores the encoder's silence limit after a test shortened it.
struct ShortSilenceLimit {
    explicit ShortSilenceLimit(std::chrono::milliseconds limit) {
        set_encoder_silence_limit(limit);
    }
    ~ShortSilenceLimit() { set_encoder_silence_limit(std::chrono::milliseconds(0)); }
};

TEST(Process, SilentChildIsStoppedWhileOneShowingLifeRunsOn) {
    const ShortSilenceLimit limit(std::chrono::milliseconds(800));
    testkit::TempDir dir;
    const std::string grown = (dir / "out.mp4").string();
    const struct {
        std::vector<std::string> args;
        bool stopped;
    } rows[] = {
        // Prints nothing, writes nothing: hung. Its own child (sleep) goes with it.
        {{"sh", "-c", "sleep 600"}, true},
        {{"sh", "-c", "echo started; sleep 600"}, true},
        // Progress on standard error, or a growing output file, keep a slow child alive.
        {{"sh", "-c", "for i in 1 2 3 4 5 6; do echo $i >&2; sleep 0.3; done"}, false},
        {{"sh", "-c", "for i in 1 2 3 4 5 6; do echo $i >> \"$0\"; sleep 0.3; done", grown}, false},
    };
    for (const auto& row : rows) {
        const auto t0 = std::chrono::steady_clock::now();
        try {
            run_process(row.args);
            EXPECT_FALSE(row.stopped) << row.args[2];
        } catch (const ProcessError& e) {
            EXPECT_TRUE(row.stopped) << row.args[2] << ": " << e.what();
            EXPECT_NE(dynamic_cast<const SilentChildError*>(&e), nullptr) << e.what();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    }
}

TEST(Process, CancellingAJobStopsItsChildAndRefusesNewOnes) {
    testkit::TempDir dir;
    const auto pid_file = dir / "pid";
    const auto job = std::make_shared<JobContext>();
    std::exception_ptr failure;
    std::thread worker([&] {
        try {
            run_process(*job, {"sh", "-c", "echo $$ > \"$0\"; exec sleep 600", pid_file.string()});
        } catch (...) {
            failure = std::current_exception();
        }
    });
    while (!std::filesystem::exists(pid_file) || std::filesystem::file_size(pid_file) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto t0 = std::chrono::steady_clock::now();
    job->cancel();
    worker.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    ASSERT_TRUE(failure);
    EXPECT_THROW(std::rethrow_exception(failure), CancelledError);
    int pid = 0;
    std::ifstream(pid_file) >> pid;
    ASSERT_GT(pid, 0);
    EXPECT_NE(::kill(pid, 0), 0) << "the child still runs";

    EXPECT_THROW(run_process(*job, {"true"}), CancelledError);
}

TEST(ProcessStreaming, FeedsInputAndStreamsOutputWithoutHoldingEither) {
    // Megabytes each way through cat: the input must be fed while the output is read.
    const std::string block(1 << 20, 'x');
    int blocks_left = 6;
    std::size_t received = 0;
    const ProcessResult r = run_checked(
        {"cat"}, {.input = [&]() -> std::string_view {
                      return blocks_left-- > 0 ? std::string_view(block) : std::string_view();
                  },
                  .output = [&](std::string_view chunk) { received += chunk.size(); }});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(received, 6u << 20);
    EXPECT_TRUE(r.out.empty());
}

TEST(ProcessStreaming, AChildThatStopsReadingEndsTheInputWithoutKillingUs) {
    const std::string block(1 << 16, 'x');
    int fed = 0;
    const ProcessResult r =
        run_process({"head", "-c", "10"}, {.input = [&]() -> std::string_view {
                        return ++fed < 1000 ? std::string_view(block) : std::string_view();
                    }});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, std::string(10, 'x'));
    EXPECT_LT(fed, 1000);
}

TEST(ProcessStreaming, ACallbackErrorStopsTheChildAndIsRethrown) {
    EXPECT_THROW(run_process({"sleep", "30"}, {.input = []() -> std::string_view {
                                 throw std::runtime_error("no frame");
                             }}),
                 std::runtime_error);
    EXPECT_THROW(run_checked({"sh", "-c", "cat >/dev/null; exit 4"},
                             {.input = [] { return std::string_view(); }}),
                 ProcessError);
}

TEST(ProcessStreaming, ChildrenGetOnlyTheirThreeStandardStreams) {
    // Another feeding child's pipe ends must not leak in: count this child's open descriptors.
    bool counted = false;
    std::string listing;
    run_checked({"cat"}, {.input = [&]() -> std::string_view {
                    if (counted) return {};
                    counted = true;
                    listing = run_process({"ls", "/proc/self/fd"}).out;
                    return "x";
                }});
    // ls sees 0, 1, 2 and the descriptor of the folder it lists.
    EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'), 4) << listing;
}

}  // namespace
}  // namespace brindo
