/*
 * Runs a child process for a job, leaving the start itself to the per-system spawn_and_wait.
 * run_process tells the observer, refuses a cancelled job, sets up a ChildWatch and the progress
 * reader, then turns a stop reported in the outcome into an exception; run_checked adds the
 * exit-status test. While the child runs, spawn_and_wait feeds the watch and polls its check. The
 * observer, timer and silence override are process-wide state, read afresh at each start.
 */
#include <mutex>
#include <sstream>
#include <system_error>

#include "engine/base/utf8.hpp"
#include "engine/sys/job_context.hpp"
#include "engine/sys/job_progress.hpp"
#include "engine/sys/paths.hpp"
#include "engine/sys/process.hpp"
#include "engine/sys/process_internal.hpp"

namespace brindo {

namespace {
namespace fs = std::filesystem;

constexpr int ERROR_TAIL_LINES = 5;

// Job threads start children while detached, possibly as the process exits and static
// objects are destroyed: the seams are never destroyed.
struct Seams {
    // Guards both functions below, and is held only while they are copied or replaced.
    std::mutex lock;
    std::function<void(const std::vector<std::string>&)> observer;
    ProcessTimer timer;
};

Seams& seams() {
    static Seams& shared = *new Seams();
    return shared;
}
// Zero means ENCODER_SILENCE_LIMIT applies. A value above zero also puts children under watch
// whose job doesn't ask for it.
std::atomic<std::int64_t> silence_limit_override_ms{0};

std::int64_t now_ticks() {
    return std::chrono::steady_clock::now().time_since_epoch().count();
}

}  // namespace

// Walks back one newline per wanted line, after dropping trailing line ends. For "a\nb\nc\n" and 2
// lines, end is 4, the newlines found are at 3 and 1, and the result is "b\nc". When no newline is
// left, the result starts at the beginning of the text.
std::string last_lines(const std::string& text, int lines) {
    std::size_t end = text.find_last_not_of("\r\n");
    if (end == std::string::npos) return "";
    std::size_t pos = end + 1;
    int count = 0;
    while (pos > 0 && count < lines) {
        const std::size_t nl = text.rfind('\n', pos - 1);
        if (nl == std::string::npos) {
            pos = 0;
            break;
        }
        pos = nl;
        ++count;
    }
    return text.substr(pos == 0 ? 0 : pos + 1, end + 1 - (pos == 0 ? 0 : pos + 1));
}

namespace {

std::string command_text(const std::vector<std::string>& args) {
    std::string text;
    for (const auto& a : args) {
        if (!text.empty()) text += ' ';
        text += quoted_text(a);
    }
    return text;
}

}  // namespace

// The silence clock starts here, just before the child does. The limit is read once, so a later
// override affects only children started after it.
ChildWatch::ChildWatch(const JobContext& job, const std::vector<std::string>& args)
    : job_(job), last_sign_(now_ticks()) {
    // "-" stands for a standard stream, so there is no file to measure. A last argument that names
    // no file does no harm: check ignores the failed size query.
    if (args.size() > 1 && args.back() != "-") output_ = path_from_utf8(args.back());
    const std::int64_t override_ms = silence_limit_override_ms.load();
    silence_limit_ = override_ms > 0
                         ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::milliseconds(override_ms))
                         : std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               ENCODER_SILENCE_LIMIT);
    // A job's encoder always shows life (progress lines, a growing file); other children,
    // such as a program a tool or a test starts and waits for, may rightly stay quiet.
    watched_ = job.watches_children() || override_ms > 0;
}

void ChildWatch::saw_output() {
    last_sign_.store(now_ticks());
}

// A cancel wins over silence and applies to unwatched children too. Any change of size counts as
// life, even a shrinking file. Only the checking thread may call this, since output_size_ is not
// atomic, unlike last_sign_, which readers update.
std::optional<StopReason> ChildWatch::check() {
    if (job_.cancelled()) return StopReason::cancelled;
    if (output_) {
        std::error_code ec;
        const std::uintmax_t size = fs::file_size(*output_, ec);
        if (!ec && size != output_size_) {
            output_size_ = size;
            saw_output();
        }
    }
    const auto quiet = std::chrono::steady_clock::duration(now_ticks() - last_sign_.load());
    if (watched_ && quiet > silence_limit_) return StopReason::silent;
    return std::nullopt;
}

void set_encoder_silence_limit(std::chrono::milliseconds limit) {
    silence_limit_override_ms.store(limit.count());
}

void set_process_observer(std::function<void(const std::vector<std::string>&)> fn) {
    Seams& shared = seams();
    std::lock_guard guard(shared.lock);
    shared.observer = std::move(fn);
}

void set_process_timer(ProcessTimer timer) {
    Seams& shared = seams();
    std::lock_guard guard(shared.lock);
    shared.timer = std::move(timer);
}

ProcessResult run_process(JobContext& job, const std::vector<std::string>& args,
                          const ProcessStreams& streams) {
    if (args.empty()) throw ProcessError("empty command");
    std::function<void(const std::vector<std::string>&)> seen;
    ProcessTimer timer;
    {
        Seams& shared = seams();
        std::lock_guard guard(shared.lock);
        // Copied under the lock but called after it is released, so an observer or timer may
        // itself start a child or replace a seam without deadlock.
        seen = shared.observer;
        timer = shared.timer;
    }
    if (seen) seen(args);
    job.throw_if_cancelled();
    const auto start = std::chrono::steady_clock::now();
    ChildWatch watch(job, args);
    ProcessStreams counted = streams;
    // A caller's own errors function takes precedence, and the progress fields are then unused.
    if (!counted.errors) {
        counted.errors = encoder_progress_reader(streams.progress, streams.progress_seconds,
                                                 streams.progress_frames);
    }
    ChildOutcome outcome = spawn_and_wait(job, args, watch, &counted);
    // Stopped children are timed too; a start or a stream callback that throws skips the timer.
    if (timer) timer(args, start, std::chrono::steady_clock::now());
    if (outcome.stopped == StopReason::cancelled) throw CancelledError();
    if (outcome.stopped == StopReason::silent) {
        const auto seconds =
            std::chrono::duration_cast<std::chrono::duration<double>>(watch.silence_limit())
                .count();
        std::ostringstream msg;
        msg << "the child showed no sign of life for " << seconds << " s and was stopped\n"
            << command_text(args);
        const std::string tail = last_lines(outcome.result.err, ERROR_TAIL_LINES);
        if (!tail.empty()) msg << "\n" << tail;
        throw SilentChildError(msg.str(), seconds);
    }
    // A member of a local isn't moved implicitly, and the captured output can be large.
    return std::move(outcome.result);
}

ProcessResult run_checked(JobContext& job, const std::vector<std::string>& args,
                          const ProcessStreams& streams) {
    // A stopped child has already thrown here, so the status below belongs to a child that wasn't
    // stopped by its job or the watch.
    ProcessResult result = run_process(job, args, streams);
    if (result.exit_status != 0) {
        std::ostringstream msg;
        msg << (args.empty() ? std::string("(empty command)") : args.front())
            << " exited with status " << result.exit_status << ": " << command_text(args);
        const std::string tail = last_lines(result.err, ERROR_TAIL_LINES);
        if (!tail.empty()) msg << "\n" << tail;
        throw ExitStatusError(msg.str());
    }
    return result;
}

ProcessResult run_process(const std::vector<std::string>& args, const ProcessStreams& streams) {
    // This context lasts for the one call and isn't handed out, so the caller has no way to cancel
    // it. A silence override above zero still applies.
    JobContext own(Json::object(), false);
    return run_process(own, args, streams);
}

ProcessResult run_checked(const std::vector<std::string>& args, const ProcessStreams& streams) {
    JobContext own(Json::object(), false);
    return run_checked(own, args, streams);
}

}  // namespace brindo
