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

enum class JobStage { waiting, trimming, analysing, choosing, rendering, joining, done };

// The stage's name as the progress route reports it ("en espera", "recortando", ...).
const char* stage_name(JobStage stage);

struct ProgressSnapshot {
    JobStage stage = JobStage::waiting;
    double fraction = 0;                // of the whole job, 0 to 1
    std::optional<double> eta_seconds;  // absent while too little is known
};

// One job's progress, shared by its threads and whoever asks.
class JobProgress {
  public:
    JobProgress();
    // Enters `stage`, which covers the job fractions [begin, end]. A stage never moves the
    // fraction back: a begin below what was reached is taken from there. Leaving the wait
    // starts the clock of the estimate: time spent waiting says nothing about the work.
    void enter(JobStage stage, double begin, double end);
    // The current stage is `done` of its work done (0 to 1).
    void report(double done);
    void finish();
    ProgressSnapshot snapshot() const;

  private:
    mutable std::mutex lock_;
    JobStage stage_ = JobStage::waiting;  // until the job gets its turn to work
    double begin_ = 0, end_ = 0, fraction_ = 0;
    std::chrono::steady_clock::time_point started_;  // when the job left the wait
};

// Estimated seconds left after `elapsed` seconds at `fraction` of the work, assuming the rest
// goes at the same pace; absent before the estimate means anything.
std::optional<double> remaining_seconds(double elapsed, double fraction);

// Receives the fraction (0 to 1) of some counted work.
using WorkSink = std::function<void(double)>;

// Reports `done` out of `total` to `sink`; nothing when either is empty.
void report_work(const WorkSink& sink, double done, double total);

// A function to be fed an encoder's standard error chunk by chunk: it reads its progress
// lines and reports to `sink` the larger of their output time as a fraction of
// `encoder_seconds` and, when `encoder_frames` is known (above 0), their frame counter as a
// fraction of it. The counter counts frames handed to the encoder; the time, frames written,
// trails it by the encoder's look-ahead (x264 holds some 40 frames before it writes the
// first), which is most of a short run. Empty when there is nothing to report to.
std::function<void(std::string_view)> encoder_progress_reader(WorkSink sink, double encoder_seconds,
                                                              double encoder_frames = 0);

// The output seconds of the last complete "time=HH:MM:SS.ss" in `text`, if any.
std::optional<double> last_encoder_time(std::string_view text);

// The frame counter of the last complete "frame= N " in `text`, if any.
std::optional<double> last_encoder_frames(std::string_view text);

}  // namespace brindo
