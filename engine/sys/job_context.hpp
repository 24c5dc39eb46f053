// One running job's state, handed explicitly to everything that works for it and to every
// thread it starts: its cancel token, its progress, what it holds right now (encoder children,
// temporary files and folders, output reservations nothing was written to yet) and the
// settings as they were when it started. Nothing here is process-wide: whoever starts jobs
// keeps their contexts and stops them.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/json_text.hpp"
#include "engine/base/steps.hpp"
#include "engine/sys/answer_store.hpp"
#include "engine/sys/job_progress.hpp"

namespace brindo {

// Thrown where a cancelled (or stopped) job would go on working. The jobs layer turns it into
// the user's sentence.
class CancelledError : public std::runtime_error {
  public:
    CancelledError() : std::runtime_error("job cancelled") {}
};

enum class LiveKind { child, temp_file, temp_folder, empty_output };

class JobContext {
  public:
    // `settings`: the settings object read when the job started; the job never reads the file
    // again. `watch_children`: children that stay silent too long are stopped (a job's encoders
    // always show life; a tool's or a test's own children may rightly stay quiet).
    // `kept`: answers shared with the program's other jobs, or none.
    explicit JobContext(Json settings = Json::object(), bool watch_children = true,
                        std::shared_ptr<AnswerStore> kept = nullptr);
    JobContext(const JobContext&) = delete;
    JobContext& operator=(const JobContext&) = delete;

    // Marks the job cancelled, stops its running children at once and removes its temporary
    // paths and empty outputs; the job's threads then unwind at their next check. False, and
    // nothing happens, once the job has passed its point of no return (finish_work).
    bool cancel();
    bool cancelled() const { return cancelled_.load(); }
    // The point of no return, taken just before a job puts its finished file in place: false
    // when the job was cancelled first; afterwards a cancel leaves the job alone, so the
    // record and the renders folder agree whichever comes first.
    bool finish_work();
    // Throws CancelledError once the job was cancelled.
    void throw_if_cancelled() const;

    JobProgress& progress() { return progress_; }
    // Enters a stage that covers the job fractions [begin, end].
    void enter_stage(JobStage stage, double begin, double end) {
        progress_.enter(stage, begin, end);
    }
    // A sink that reports work done (0 to 1) to the current stage.
    WorkSink stage_sink() {
        return [this](double done) { progress_.report(done); };
    }

    // Where the job's failures happened, for the trace of an unexpected one.
    StepTrail& steps() { return steps_; }
    const Json& settings() const { return settings_; }
    bool watches_children() const { return watch_children_; }
    // How many children of the job are running now.
    std::size_t running_children() const;

    // The answer kept under `key`, made by `ask` the first time only; a thread that asks while
    // another is making it waits for that one. A job asks its source the same questions at
    // several steps (where its streams start, which pictures its range holds), and each
    // answer costs a child run. An error of `ask` reaches every caller that waited for it.
    std::optional<std::string> remembered(const std::string& key,
                                          const std::function<std::optional<std::string>()>& ask);
    // Answers kept for the jobs that come after this one; null when the job has none.
    AnswerStore* kept_answers() const { return kept_.get(); }

  private:
    friend class LiveEntry;
    struct Entry {
        LiveKind kind;
        std::filesystem::path path;
        std::intptr_t child;
    };
    std::uint64_t hold(Entry entry);
    void release(std::uint64_t id);
    std::vector<Entry> entries() const;

    using Answer = std::shared_future<std::optional<std::string>>;
    std::mutex answers_lock_;
    std::map<std::string, Answer> answers_;  // remembered(), guarded by answers_lock_
    mutable std::mutex lock_;                // guards live_ and next_id_
    std::map<std::uint64_t, Entry> live_;    // what the job holds right now
    std::uint64_t next_id_ = 1;
    std::atomic<bool> cancelled_{false};
    bool finished_ = false;  // past the point of no return; guarded by lock_
    JobProgress progress_;
    StepTrail steps_;
    const Json settings_;
    const bool watch_children_;
    const std::shared_ptr<AnswerStore> kept_;
};

// Registers one live thing of `job` for the object's life. A child is given by its
// operating-system handle (a process id on POSIX, a process handle on Windows).
class LiveEntry {
  public:
    LiveEntry(JobContext& job, LiveKind kind, std::filesystem::path path, std::intptr_t child = 0);
    ~LiveEntry();
    LiveEntry(const LiveEntry&) = delete;
    LiveEntry& operator=(const LiveEntry&) = delete;

  private:
    JobContext& job_;
    std::uint64_t id_;
};

// The program's stop: cancels every job given, gives their threads a moment to reap their
// stopped children and clean up after themselves, then removes whatever they still hold.
void stop_jobs(const std::vector<std::shared_ptr<JobContext>>& jobs);

// What sets a temporary render's name apart: "{final stem}" + this + 16 hex digits + ".mp4".
inline constexpr std::string_view TEMPORARY_RENDER_MARK = "-part-";

// Whether `name` is one of the companion's temporary render names in the renders folder:
// "vimbal_" ... "-part-" + 16 hex digits + ".mp4". No finished render has such a name: those
// end in "_" + digits + ".mp4".
bool is_temporary_render_name(const std::string& name);

// Removes what crashed runs left, by the companion's own naming only: in `temp_dir` the files
// "vimbal_" + 16 hex digits + ".mp4" or ".wav" and the folders "vimbal_multi_" + 16 hex
// digits; in `renders_dir` the empty (0-byte) files "vimbal_*.mp4" and the temporary renders of
// any size. Returns how many went.
int remove_crash_leftovers(const std::filesystem::path& temp_dir,
                           const std::filesystem::path& renders_dir);

}  // namespace brindo
