// What running jobs hold right now: encoder children, temporary files and folders, and output
// reservations nothing was written to yet. Cancelling a job stops its encoder at once; stopping
// the program stops every encoder and removes everything still held; a later start removes
// what a crashed run left under the companion's own temporary names.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "engine/sys/job_progress.hpp"

namespace brindo {

inline constexpr const char* MSG_JOB_CANCELLED = "Trabajo cancelado";

// Thrown where a cancelled job, or a program that is stopping, would go on working.
class CancelledError : public std::runtime_error {
  public:
    CancelledError() : std::runtime_error(MSG_JOB_CANCELLED) {}
};

// One job's cancellation flag, shared by the job's threads and whoever may cancel it.
class JobControl {
  public:
    // Marks the job cancelled, stops its running encoders and removes its temporary paths and
    // empty outputs; the job's own thread then unwinds at its next check.
    void cancel();
    bool cancelled() const { return cancelled_.load(); }
    JobProgress& progress() { return progress_; }

  private:
    std::atomic<bool> cancelled_{false};
    JobProgress progress_;
};

// Binds a job to the calling thread for the scope's life; threads a job starts bind it too.
class JobScope {
  public:
    explicit JobScope(std::shared_ptr<JobControl> job);
    ~JobScope();
    JobScope(const JobScope&) = delete;
    JobScope& operator=(const JobScope&) = delete;

  private:
    std::shared_ptr<JobControl> previous_;
};

// The job bound to the calling thread (null outside a job).
std::shared_ptr<JobControl> current_job();

// True when the calling thread's job was cancelled or the program is stopping.
bool work_must_stop();
// Throws CancelledError when work_must_stop().
void throw_if_cancelled();

enum class LiveKind { child, temp_file, temp_folder, empty_output };

// Registers one live thing of the calling thread's job for the object's life. A child is
// given by its operating-system handle (a process id on POSIX, a process handle on Windows).
class LiveEntry {
  public:
    LiveEntry(LiveKind kind, std::filesystem::path path, std::intptr_t child = 0);
    ~LiveEntry();
    LiveEntry(const LiveEntry&) = delete;
    LiveEntry& operator=(const LiveEntry&) = delete;

  private:
    std::uint64_t id_;
};

// The program's stop: refuses new work, stops every encoder child, gives the job threads a
// moment to clean up after themselves and removes every temporary path and empty output that
// is still registered.
void cleanup_everything();

// Removes what crashed runs left, by the companion's own naming only: in `temp_dir` the files
// "vimbal_" + 16 hex digits + ".mp4" or ".wav" and the folders "vimbal_multi_" + 16 hex
// digits; in `renders_dir` the empty (0-byte) files "vimbal_*.mp4". Returns how many went.
int remove_crash_leftovers(const std::filesystem::path& temp_dir,
                           const std::filesystem::path& renders_dir);

}  // namespace brindo
