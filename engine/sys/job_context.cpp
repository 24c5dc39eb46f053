/*
 * Tracks what a running job holds, so that another thread can stop it and clean up. Each LiveEntry
 * registers a child or path under an id and drops it on destruction; cancelling sets a flag, then
 * works through a copy of what is registered. One lock decides between cancelling and finishing,
 * so only the first of the two takes effect. Stopping the program cancels the jobs twice, with a
 * short wait between. A separate sweep recognises the leftovers of crashed runs by name alone.
 */
#include "engine/sys/job_context.hpp"

#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "engine/base/temp_names.hpp"
#include "engine/sys/paths.hpp"

namespace brindo {

// Stops one child (and, on POSIX, its process group) at once; defined per operating system.
void stop_child_now(std::intptr_t child);

namespace {
namespace fs = std::filesystem;

// How long the program's stop waits for job threads to reap their stopped children.
constexpr auto STOP_GRACE = std::chrono::seconds(2);
constexpr auto STOP_POLL = std::chrono::milliseconds(20);
constexpr std::size_t RANDOM_DIGITS = 16;

void remove_path(LiveKind kind, const fs::path& path) {
    std::error_code ignored;
    switch (kind) {
        case LiveKind::temp_file:
            fs::remove(path, ignored);
            break;
        case LiveKind::temp_folder:
            fs::remove_all(path, ignored);
            break;
        case LiveKind::empty_output:
            // Only an empty reservation goes: a written file is never removed from here.
            if (fs::is_regular_file(path, ignored) && fs::file_size(path, ignored) == 0 &&
                !ignored) {
                fs::remove(path, ignored);
            }
            break;
        case LiveKind::child:
            break;
    }
}

// Accepts lowercase hex only, and does not look at what follows the 16 digits; callers check the
// rest of the name.
bool has_random_part(const std::string& name, std::size_t at) {
    if (name.size() < at + RANDOM_DIGITS) return false;
    for (std::size_t i = at; i < at + RANDOM_DIGITS; ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// "vimbal_" + 16 hex + ".mp4" / ".wav": a trimmed clip or an audio copy.
bool is_temp_file_name(const std::string& name) {
    const std::size_t at = TEMP_NAME_PREFIX.size();
    if (name.rfind(TEMP_NAME_PREFIX, 0) != 0 || !has_random_part(name, at)) return false;
    const std::string rest = name.substr(at + RANDOM_DIGITS);
    return rest == ".mp4" || rest == ".wav";
}

// "vimbal_multi_" + 16 hex: an assembly's private folder.
bool is_temp_folder_name(const std::string& name) {
    const std::string prefix = std::string(TEMP_NAME_PREFIX) + "multi_";
    return name.rfind(prefix, 0) == 0 && name.size() == prefix.size() + RANDOM_DIGITS &&
           has_random_part(name, prefix.size());
}

bool is_output_name(const std::string& name) {
    return name.rfind(TEMP_NAME_PREFIX, 0) == 0 && name.size() > 4 &&
           name.compare(name.size() - 4, 4, ".mp4") == 0;
}

}  // namespace

JobContext::JobContext(Json settings, bool watch_children, std::shared_ptr<AnswerStore> kept)
    : settings_(std::move(settings)), watch_children_(watch_children), kept_(std::move(kept)) {}

// The first caller for a key puts a future in the map and runs `ask`; later callers find that
// future and wait on it. `ask` must not request its own key, or it would wait for itself.
std::optional<std::string> JobContext::remembered(
    const std::string& key, const std::function<std::optional<std::string>()>& ask) {
    std::promise<std::optional<std::string>> promise;
    Answer answer;
    {
        std::lock_guard guard(answers_lock_);
        const auto found = answers_.find(key);
        if (found != answers_.end()) {
            answer = found->second;
        } else {
            answers_.emplace(key, promise.get_future().share());
        }
    }
    // Waiting happens outside the lock, so a slow answer does not hold up callers with other keys.
    if (answer.valid()) return answer.get();
    try {
        std::optional<std::string> value = ask();
        promise.set_value(value);
        return value;
    } catch (...) {
        // The failed future stays in the map, so later callers for this key get the same exception
        // without a new `ask`.
        promise.set_exception(std::current_exception());
        throw;
    }
}

// May be called again on a cancelled job: it then handles whatever is registered at that moment,
// which stop_jobs relies on.
bool JobContext::cancel() {
    {
        // Under the lock, so a child registered from now on sees the flag at its first check.
        std::lock_guard guard(lock_);
        if (finished_) return false;
        cancelled_.store(true);
    }
    // Works on a copy, because stopping and deleting can take time and the job's threads need the
    // lock to release their entries.
    const std::vector<Entry> held = entries();
    // Children go first: a running one could still write into a folder being removed or, on
    // Windows, keep a file open so that it cannot be deleted.
    for (const Entry& e : held) {
        if (e.kind == LiveKind::child) stop_child_now(e.child);
    }
    for (const Entry& e : held)
        remove_path(e.kind, e.path);
    return true;
}

// Takes the same lock as cancel(), so the check and the mark cannot interleave with a
// cancellation. After true, cancel() returns false and removes nothing.
bool JobContext::finish_work() {
    std::lock_guard guard(lock_);
    if (cancelled_.load()) return false;
    finished_ = true;
    return true;
}

void JobContext::throw_if_cancelled() const {
    if (cancelled()) throw CancelledError();
}

std::size_t JobContext::running_children() const {
    std::lock_guard guard(lock_);
    std::size_t n = 0;
    for (const auto& [id, e] : live_)
        n += e.kind == LiveKind::child ? 1 : 0;
    return n;
}

// Ids are never reused within a job, so two entries with the same path stay separate and each is
// released on its own.
std::uint64_t JobContext::hold(Entry entry) {
    std::lock_guard guard(lock_);
    const std::uint64_t id = next_id_++;
    live_.emplace(id, std::move(entry));
    return id;
}

void JobContext::release(std::uint64_t id) {
    std::lock_guard guard(lock_);
    live_.erase(id);
}

std::vector<JobContext::Entry> JobContext::entries() const {
    std::lock_guard guard(lock_);
    std::vector<Entry> copy;
    for (const auto& [id, e] : live_)
        copy.push_back(e);
    return copy;
}

// Keeps a reference to the job, which must therefore outlive the entry.
LiveEntry::LiveEntry(JobContext& job, LiveKind kind, fs::path path, std::intptr_t child)
    : job_(job), id_(job.hold({kind, std::move(path), child})) {}

// Only drops the registration; the file, folder or child itself is left to the owner.
LiveEntry::~LiveEntry() {
    job_.release(id_);
}

void stop_jobs(const std::vector<std::shared_ptr<JobContext>>& jobs) {
    for (const auto& job : jobs)
        job->cancel();
    // Each job thread reaps its stopped children and removes its own files as it unwinds;
    // whatever is still held after a short wait is removed here.
    const auto deadline = std::chrono::steady_clock::now() + STOP_GRACE;
    const auto children_left = [&] {
        for (const auto& job : jobs) {
            if (job->running_children() > 0) return true;
        }
        return false;
    };
    // Ends early once no child is registered; otherwise it polls every 20 ms until the 2 seconds
    // are over.
    while (std::chrono::steady_clock::now() < deadline && children_left()) {
        std::this_thread::sleep_for(STOP_POLL);
    }
    for (const auto& job : jobs)
        job->cancel();
}

// Finds the mark by counting back from the end, so the stem may have any length and may even
// contain the mark itself. The tail is 6 + 16 + 4 = 26 characters; in a name of 40 the mark must
// start at 14.
bool is_temporary_render_name(const std::string& name) {
    const std::size_t tail = TEMPORARY_RENDER_MARK.size() + RANDOM_DIGITS + 4;
    if (name.rfind(TEMP_NAME_PREFIX, 0) != 0 || name.size() < TEMP_NAME_PREFIX.size() + tail) {
        return false;
    }
    const std::size_t mark = name.size() - tail;
    return name.compare(mark, TEMPORARY_RENDER_MARK.size(), TEMPORARY_RENDER_MARK) == 0 &&
           has_random_part(name, mark + TEMPORARY_RENDER_MARK.size()) &&
           name.compare(name.size() - 4, 4, ".mp4") == 0;
}

// Has to run while no job is working in these folders, since names and sizes cannot tell a live
// job's files from a crashed one's. A folder that cannot be opened yields an empty range and is
// skipped.
int remove_crash_leftovers(const fs::path& temp_dir, const fs::path& renders_dir) {
    int removed = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(temp_dir, ec)) {
        const std::string name = path_to_utf8(entry.path().filename());
        std::error_code type_ec;
        // The type checks below follow links, so links are passed over first.
        if (entry.is_symlink(type_ec)) continue;
        if (is_temp_file_name(name) && entry.is_regular_file(type_ec)) {
            removed += fs::remove(entry.path(), type_ec) ? 1 : 0;
        } else if (is_temp_folder_name(name) && entry.is_directory(type_ec)) {
            removed += fs::remove_all(entry.path(), type_ec) > 0 ? 1 : 0;
        }
    }
    for (const auto& entry : fs::directory_iterator(renders_dir, ec)) {
        const std::string name = path_to_utf8(entry.path().filename());
        std::error_code type_ec;
        if (!is_output_name(name) || entry.is_symlink(type_ec) || !entry.is_regular_file(type_ec)) {
            continue;
        }
        // A non-empty file goes only if it bears the temporary render name; finished renders stay.
        // A size that cannot be read does not count as empty.
        if (is_temporary_render_name(name) || (entry.file_size(type_ec) == 0 && !type_ec)) {
            removed += fs::remove(entry.path(), type_ec) ? 1 : 0;
        }
    }
    return removed;
}

}  // namespace brindo
