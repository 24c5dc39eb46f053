// Child processes: one function that runs a program from an argument vector (never a shell),
// captures both output streams and waits for it.
#pragma once

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/sys/job_context.hpp"
#include "engine/sys/job_progress.hpp"

namespace brindo {

struct ProcessResult {
    int exit_status = 0;  // the exit code, or 128 + signal number when a signal ended it
    std::string out;
    std::string err;
};

// A child that could not be started, or (from run_checked) one that exited non-zero.
class ProcessError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// From run_checked: a child that exited with a non-zero status. The message names the
// command, the status and the end of its standard error.
class ExitStatusError : public ProcessError {
  public:
    using ProcessError::ProcessError;
};

// A job's child that showed no sign of life for the silence limit and was stopped. The message
// names the limit, the command and the end of its standard error.
class SilentChildError : public ProcessError {
  public:
    SilentChildError(const std::string& detail, double seconds)
        : ProcessError(detail), silent_seconds(seconds) {}
    double silent_seconds;
};

// Windows starts encoder children without a console window; elsewhere there are no flags.
#ifdef _WIN32
inline constexpr unsigned long NO_CONSOLE_FLAGS = 0x08000000;  // CREATE_NO_WINDOW
#else
inline constexpr unsigned long NO_CONSOLE_FLAGS = 0;
#endif

// A child that shows no sign of life this long (nothing on either output stream, no growth of
// the file its last argument names) has hung: it is stopped and the run fails.
inline constexpr std::chrono::seconds ENCODER_SILENCE_LIMIT{120};

// A child's standard input and output as streams, for raw frames going to an encoder or
// coming from a decoder without holding a whole clip in memory.
struct ProcessStreams {
    // The next piece of standard input; an empty view closes it. Empty function: no input.
    std::function<std::string_view()> input{};
    // Receives standard output as it arrives, instead of ProcessResult::out collecting it.
    std::function<void(std::string_view)> output{};
    // Sees standard error as it arrives; ProcessResult::err still collects it.
    std::function<void(std::string_view)> errors{};
    // Without `errors`: the encoder's progress lines are read as output seconds out of
    // `progress_seconds` and, when `progress_frames` is above 0, as frames encoded out of it,
    // and reported to `progress` (encoder_progress_reader).
    WorkSink progress{};
    double progress_seconds = 0;
    double progress_frames = 0;
};

// Runs args[0] found on PATH with the remaining arguments for `job`, standard input empty
// unless `streams` feeds it, standard output and error captured concurrently (or streamed),
// and waits for it to exit. The child inherits only its three standard streams. It is
// stopped, and the call throws, when the job is cancelled (CancelledError) or, for a job that
// watches its children, when it stays silent for ENCODER_SILENCE_LIMIT (SilentChildError).
ProcessResult run_process(JobContext& job, const std::vector<std::string>& args,
                          const ProcessStreams& streams = {});

// run_process, then an ExitStatusError naming the command, its status and the end of its
// standard error when the exit status is not zero.
ProcessResult run_checked(JobContext& job, const std::vector<std::string>& args,
                          const ProcessStreams& streams = {});

// A child that belongs to no job (a tool's or a test's own, a one-time capability check):
// never stopped for silence, and stopped by nothing but its own end.
ProcessResult run_process(const std::vector<std::string>& args, const ProcessStreams& streams = {});
ProcessResult run_checked(const std::vector<std::string>& args, const ProcessStreams& streams = {});

// The last `lines` lines of a child's output: where ffmpeg says why it failed.
std::string last_lines(const std::string& text, int lines);

// The calling thread runs from now on below the children this program starts: a thread that
// only works ahead for an encoder should never take that encoder's cores from it.
void give_way_to_children();

// Test seam: sees every argument vector just before it is started (empty function: none).
void set_process_observer(std::function<void(const std::vector<std::string>&)> observer);

// Test seam: replaces ENCODER_SILENCE_LIMIT (zero restores it).
void set_encoder_silence_limit(std::chrono::milliseconds limit);

// Benchmark seam: sees every finished child with its start and end (empty function: none).
using ProcessTimer =
    std::function<void(const std::vector<std::string>&, std::chrono::steady_clock::time_point,
                       std::chrono::steady_clock::time_point)>;
void set_process_timer(ProcessTimer timer);

}  // namespace brindo
