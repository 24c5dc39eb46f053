// What the per-system halves of the child-process module share: the watch that decides, while
// a child runs, whether it must be stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/sys/process.hpp"

namespace brindo {

// How often a running child's watch is consulted.
inline constexpr std::chrono::milliseconds CHILD_WATCH_TICK{100};

enum class StopReason { cancelled, silent };

// Tracks a running child's signs of life: output on either stream, or growth of the file its
// last argument names. Safe to feed from reader threads while another thread checks it.
class ChildWatch {
  public:
    ChildWatch(const JobContext& job, const std::vector<std::string>& args);
    void saw_output();
    // Why the child must be stopped now, if it must.
    std::optional<StopReason> check();
    std::chrono::steady_clock::duration silence_limit() const { return silence_limit_; }

  private:
    const JobContext& job_;                // whose cancel stops the child
    std::atomic<std::int64_t> last_sign_;  // steady clock ticks
    std::optional<std::filesystem::path> output_;
    std::uintmax_t output_size_ = 0;
    std::chrono::steady_clock::duration silence_limit_;
    bool watched_ = false;  // only a job's encoders are stopped for silence
};

struct ChildOutcome {
    ProcessResult result;
    std::optional<StopReason> stopped;  // set when the watch stopped the child
};

// Starts args[0] from PATH, feeds and reads it through `streams` when given, registers it as
// live in `job` while it runs and waits for it, stopping it when the watch says so;
// run_process adds the seams and turns a stop into an error.
ChildOutcome spawn_and_wait(JobContext& job, const std::vector<std::string>& args,
                            ChildWatch& watch, const ProcessStreams* streams = nullptr);

}  // namespace brindo
