// How far a job has come: the stage it is in and a fraction of the whole job that never goes
// back, fed by counted work (frames decoded, frames written, an encoder's own progress lines)
// on whatever thread does the work.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

namespace brindo {

enum class JobStage { trimming, analysing, choosing, rendering, joining, done };

// The stage's name as the progress route reports it ("recortando", "analizando", ...).
const char* stage_name(JobStage stage);

struct ProgressSnapshot {
    JobStage stage = JobStage::trimming;
    double fraction = 0;                // of the whole job, 0 to 1
    std::optional<double> eta_seconds;  // absent while too little is known
};

// One job's progress, shared by its threads and whoever asks.
class JobProgress {
  public:
    JobProgress();
    // Enters `stage`, which covers the job fractions [begin, end]. A stage never moves the
    // fraction back: a begin below what was reached is taken from there.
    void enter(JobStage stage, double begin, double end);
    // The current stage is `done` of its work done (0 to 1).
    void report(double done);
    void finish();
    ProgressSnapshot snapshot() const;

  private:
    mutable std::mutex lock_;
    JobStage stage_ = JobStage::trimming;
    double begin_ = 0, end_ = 0, fraction_ = 0;
    std::chrono::steady_clock::time_point started_;
};

// Estimated seconds left after `elapsed` seconds at `fraction` of the work, assuming the rest
// goes at the same pace; absent before the estimate means anything.
std::optional<double> remaining_seconds(double elapsed, double fraction);

// Enters a stage of the calling thread's job; nothing outside a job.
void enter_stage(JobStage stage, double begin, double end);

// Receives the fraction (0 to 1) of the calling thread's innermost counted work.
using WorkSink = std::function<void(double)>;

// Binds counted work to the calling thread for the scope's life: report_work on this thread
// goes to `sink`, and so do the progress lines of encoders this thread runs, read as output
// seconds out of `encoder_seconds` (0: encoders report nothing). Without a sink, reports go
// to the current stage of the thread's job.
class CountedWork {
  public:
    explicit CountedWork(WorkSink sink, double encoder_seconds = 0);
    // Counted work that feeds the current stage of the calling thread's job.
    explicit CountedWork(double encoder_seconds);
    ~CountedWork();
    CountedWork(const CountedWork&) = delete;
    CountedWork& operator=(const CountedWork&) = delete;

  private:
    const CountedWork* previous_;

  public:
    WorkSink sink;
    double encoder_seconds;
};

// The sink of the calling thread's innermost counted work, or one feeding its job's current
// stage; empty outside both.
WorkSink current_work_sink();

// Reports `done` out of `total` of the calling thread's counted work (or of its job's stage).
void report_work(double done, double total);

// What an encoder run on the calling thread should do with its standard error: a function fed
// every chunk, reporting the output time it reads to the thread's counted work; empty when
// nothing counts it.
std::function<void(std::string_view)> encoder_progress_reader();

// The output seconds of the last complete "time=HH:MM:SS.ss" in `text`, if any.
std::optional<double> last_encoder_time(std::string_view text);

}  // namespace brindo
