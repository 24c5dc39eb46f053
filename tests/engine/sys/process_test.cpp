#include "engine/sys/process.hpp"

#include <gtest/gtest.h>

#include <thread>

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

}  // namespace
}  // namespace brindo
