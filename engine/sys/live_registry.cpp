#include "engine/sys/live_registry.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/base/temp_names.hpp"
#include "engine/sys/paths.hpp"

namespace brindo {

// Stops one child (and, on POSIX, its process group) at once; defined per operating system.
void stop_child_now(std::intptr_t child);

namespace {
namespace fs = std::filesystem;

// How long the program's stop waits for job threads to reap their stopped encoders.
constexpr auto STOP_GRACE = std::chrono::seconds(2);
constexpr auto STOP_POLL = std::chrono::milliseconds(20);
constexpr std::size_t RANDOM_DIGITS = 16;

struct Entry {
    LiveKind kind;
    fs::path path;
    std::intptr_t child;
    const JobControl* job;
};

// Job threads run detached and may still be unwinding (removing their entries) while the
// process exits, after static objects are destroyed: the registry is never destroyed.
struct Registry {
    std::mutex lock;
    std::map<std::uint64_t, Entry> entries;
    std::uint64_t next_id = 1;
};

Registry& registry() {
    static Registry& shared = *new Registry();
    return shared;
}

std::atomic<bool> stopping{false};

thread_local std::shared_ptr<JobControl> bound_job;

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

// Entries chosen by `pick`, copied so the work happens outside the lock.
template <typename Pick>
std::vector<Entry> entries_where(Pick pick) {
    std::vector<Entry> chosen;
    Registry& live = registry();
    std::lock_guard guard(live.lock);
    for (const auto& [id, entry] : live.entries) {
        if (pick(entry)) chosen.push_back(entry);
    }
    return chosen;
}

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

void JobControl::cancel() {
    {
        std::lock_guard guard(registry().lock);
        cancelled_.store(true);
    }
    const auto mine = entries_where([this](const Entry& e) { return e.job == this; });
    for (const Entry& e : mine) {
        if (e.kind == LiveKind::child) stop_child_now(e.child);
    }
    for (const Entry& e : mine)
        remove_path(e.kind, e.path);
}

JobScope::JobScope(std::shared_ptr<JobControl> job) : previous_(std::move(bound_job)) {
    bound_job = std::move(job);
}

JobScope::~JobScope() {
    bound_job = std::move(previous_);
}

std::shared_ptr<JobControl> current_job() {
    return bound_job;
}

bool work_must_stop() {
    return stopping.load() || (bound_job && bound_job->cancelled());
}

void throw_if_cancelled() {
    if (work_must_stop()) throw CancelledError();
}

LiveEntry::LiveEntry(LiveKind kind, fs::path path, std::intptr_t child) {
    Registry& live = registry();
    std::lock_guard guard(live.lock);
    id_ = live.next_id++;
    live.entries.emplace(id_, Entry{kind, std::move(path), child, bound_job.get()});
}

LiveEntry::~LiveEntry() {
    Registry& live = registry();
    std::lock_guard guard(live.lock);
    live.entries.erase(id_);
}

void cleanup_everything() {
    stopping.store(true);
    for (const Entry& e : entries_where([](const Entry& e) { return e.kind == LiveKind::child; }))
        stop_child_now(e.child);
    // Each job thread reaps its stopped encoder and removes its own files as it unwinds;
    // whatever is still registered after a short wait is removed here.
    const auto deadline = std::chrono::steady_clock::now() + STOP_GRACE;
    while (std::chrono::steady_clock::now() < deadline &&
           !entries_where([](const Entry& e) { return e.kind == LiveKind::child; }).empty()) {
        std::this_thread::sleep_for(STOP_POLL);
    }
    for (const Entry& e : entries_where([](const Entry& e) { return e.kind != LiveKind::child; }))
        remove_path(e.kind, e.path);
}

int remove_crash_leftovers(const fs::path& temp_dir, const fs::path& renders_dir) {
    int removed = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(temp_dir, ec)) {
        const std::string name = path_to_utf8(entry.path().filename());
        std::error_code type_ec;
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
        if (entry.file_size(type_ec) == 0 && !type_ec) {
            removed += fs::remove(entry.path(), type_ec) ? 1 : 0;
        }
    }
    return removed;
}

}  // namespace brindo
