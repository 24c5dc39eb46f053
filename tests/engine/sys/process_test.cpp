#include "engine/sys/process.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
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

TEST(ProcessStreaming, FeedsInputAndStreamsOutputWithoutHoldingEither) {
    // Megabytes each way through cat: the input must be fed while the output is read.
    const std::string block(1 << 20, 'x');
    int blocks_left = 6;
    std::size_t received = 0;
    const ProcessResult r = run_streaming_checked(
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
    const ProcessResult r = run_process_streaming(
        {"head", "-c", "10"}, {.input = [&]() -> std::string_view {
            return ++fed < 1000 ? std::string_view(block) : std::string_view();
        }});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out, std::string(10, 'x'));
    EXPECT_LT(fed, 1000);
}

TEST(ProcessStreaming, ACallbackErrorStopsTheChildAndIsRethrown) {
    EXPECT_THROW(run_process_streaming({"sleep", "30"}, {.input = []() -> std::string_view {
                                           throw std::runtime_error("no frame");
                                       }}),
                 std::runtime_error);
    EXPECT_THROW(run_streaming_checked({"sh", "-c", "cat >/dev/null; exit 4"},
                                       {.input = [] { return std::string_view(); }}),
                 ProcessError);
}

TEST(ProcessStreaming, ChildrenGetOnlyTheirThreeStandardStreams) {
    // Another feeding child's pipe ends must not leak in: count this child's open descriptors.
    bool counted = false;
    std::string listing;
    run_streaming_checked({"cat"}, {.input = [&]() -> std::string_view {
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
