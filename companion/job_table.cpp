/*
 * Runs jobs on detached threads, up to a limit at a time, and keeps a record of each for status
 * polls. A new job is registered as running, queued, and started by the dispatcher when a place is
 * free; when its work ends, its thread frees the place and dispatches again. One lock guards the
 * records and contexts, another the queue and the count of working jobs, and no function here
 * holds both at once. Whoever removes a job from the running map stores its final record, so a
 * cancel and a finishing job do not overwrite each other.
 */
#include "companion/job_table.hpp"

#include <algorithm>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <system_error>
#include <thread>

#include "engine/base/steps.hpp"
#include "engine/base/utf8.hpp"
#include "engine/jobs/job_common.hpp"

namespace brindo {
namespace {

// A generator per thread avoids sharing its state between threads. Without its four dashes the id
// is 32 hex digits.
std::string new_job_id() {
    thread_local boost::uuids::random_generator generate;
    std::string id = boost::uuids::to_string(generate());
    std::erase(id, '-');
    return id;
}

Json status_record(const char* status) {
    Json record = Json::object();
    record["status"] = status;
    return record;
}

constexpr std::size_t MAX_RECORD_MESSAGE_CHARS = 4 * MAX_QUOTED_CHARS;

std::string first_line(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

}  // namespace

// Records are replaced whole and never edited in place, so a reader holding the old pointer keeps
// a consistent record. Building the new one before locking keeps the lock short.
void store_record(JobTable& table, const std::string& id, Json record) {
    auto stored = std::make_shared<const Json>(std::move(record));
    std::lock_guard guard(table._jobs_lock);
    table._jobs[id] = std::move(stored);
}

// Hands out the shared pointer, so the caller can read or serialise the record after the lock is
// released. An unknown id gives null.
std::shared_ptr<const Json> find_record(JobTable& table, const std::string& id) {
    std::lock_guard guard(table._jobs_lock);
    const auto it = table._jobs.find(id);
    return it == table._jobs.end() ? nullptr : it->second;
}

namespace {

Json cancelled_record() {
    Json record = status_record("error");
    record["error"] = MSG_JOB_CANCELLED;
    return record;
}

void dispatch(const std::shared_ptr<JobTable>& table);

// A job's whole life on its thread: its work, then its place goes to the next waiting job.
void work_then_hand_on(const std::shared_ptr<JobTable>& table, const JobTable::Waiting& job,
                       const std::shared_ptr<JobContext>& context) {
    _run_job(*table, job.run, job.id, job.body, context);
    {
        // The inner scope ends the lock before dispatch, which takes the same lock again.
        std::lock_guard guard(table->_queue_lock);
        --table->_working;
    }
    dispatch(table);
}

// Starts waiting jobs, oldest first, while fewer than the limit work.
void dispatch(const std::shared_ptr<JobTable>& table) {
    for (;;) {
        JobTable::Waiting next;
        {
            // The place is claimed under the same lock that checks the limit, so two threads
            // dispatching at once cannot both take the last one.
            std::lock_guard guard(table->_queue_lock);
            if (table->_waiting.empty() || table->_working >= table->_max_working) return;
            next = std::move(table->_waiting.front());
            table->_waiting.pop_front();
            ++table->_working;
        }
        std::shared_ptr<JobContext> context;
        {
            std::lock_guard guard(table->_jobs_lock);
            const auto it = table->_running.find(next.id);
            // A cancel may have removed the job since it left the queue; the context then stays
            // null and no thread starts.
            if (it != table->_running.end()) context = it->second;
        }
        bool started = false;
        if (context) {
            try {
                // The thread is detached, so it holds copies of the table pointer, the job and the
                // context, which keep them alive until it ends.
                std::thread([table, next, context] {
                    work_then_hand_on(table, next, context);
                }).detach();
                started = true;
            } catch (const std::system_error&) {
                // No thread could be started: the job still ends, as a failure the panel can
                // show.
                Json failed = failure_record(std::current_exception(), next.id);
                std::lock_guard guard(table->_jobs_lock);
                // Only a job still listed as running gets the failure; otherwise a cancel has
                // already stored its record.
                if (table->_running.erase(next.id) > 0) {
                    table->_jobs[next.id] = std::make_shared<const Json>(std::move(failed));
                }
            }
        }
        if (!started) {
            // Cancelled while it waited, or without a thread: its place is free again.
            std::lock_guard guard(table->_queue_lock);
            --table->_working;
        }
    }
}

}  // namespace

// A missing, non-integer or non-positive setting gives the default. Large values are capped before
// narrowing to int: 5,000,000 becomes 1,000,000.
int max_working_jobs(const Json& settings) {
    if (!settings.is_object()) return DEFAULT_MAX_WORKING_JOBS;
    const auto it = settings.find(MAX_WORKING_JOBS_KEY);
    if (it == settings.end() || !it->is_number_integer()) return DEFAULT_MAX_WORKING_JOBS;
    const auto value = it->get<long long>();
    return value >= 1 ? static_cast<int>(std::min<long long>(value, 1'000'000))
                      : DEFAULT_MAX_WORKING_JOBS;
}

// Returns the id at once, without waiting for the work. The record and context must be stored
// before the job is queued: any thread may dispatch it from then on, and a job without a running
// entry is dropped.
std::string start_job(const std::shared_ptr<JobTable>& table, const JobRunner& run,
                      const Json& body, Json settings) {
    const std::string id = new_job_id();
    const int limit = max_working_jobs(settings);
    auto context = std::make_shared<JobContext>(std::move(settings), true, table->_answers);
    {
        auto running = std::make_shared<const Json>(status_record("running"));
        std::lock_guard guard(table->_jobs_lock);
        table->_jobs[id] = std::move(running);
        table->_running[id] = context;
        // This entry stays when the job leaves the running map, so progress can still be asked for
        // after the end.
        table->_progress[id] = std::move(context);
    }
    {
        std::lock_guard guard(table->_queue_lock);
        // The newest job's settings set the limit for the whole table. A lower limit stops no
        // working job; it only holds back further starts.
        table->_max_working = limit;
        table->_waiting.push_back({id, run, body});
    }
    dispatch(table);
    return id;
}

// The short error is the first line of the message, or the exception type when the message is
// empty, while the traceback keeps the whole shortened message. For "a\nb" the error is "a" and
// the traceback ends with both lines.
Json failure_record(const std::exception_ptr& error, const std::string& job_id,
                    const std::vector<std::string>& steps) {
    std::string message;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        message = e.what();
    } catch (...) {
        message = "unknown failure";
    }
    // Whatever a message quotes, the record stays small: it lives as long as the process.
    message = quoted_text(message, MAX_RECORD_MESSAGE_CHARS);
    const std::string type = exception_type_name(error);
    std::string trace = "Traceback (most recent call last):\n  job " + job_id + "\n";
    for (const auto& step : steps)
        trace += "  in step: " + step + "\n";
    trace += type + ": " + message;
    Json record = status_record("error");
    record["error"] = message.empty() ? type : first_line(message);
    record["traceback"] = trace;
    return record;
}

std::optional<ProgressSnapshot> find_progress(JobTable& table, const std::string& id) {
    std::shared_ptr<JobContext> job;
    bool running = false;
    {
        std::lock_guard guard(table._jobs_lock);
        const auto it = table._progress.find(id);
        if (it == table._progress.end()) return std::nullopt;
        job = it->second;
        running = table._running.contains(id);
    }
    // The context is kept alive by its own pointer, so the snapshot is taken without holding the
    // table's lock.
    ProgressSnapshot snapshot = job->progress().snapshot();
    // A job that failed or was cancelled has no time left to estimate.
    if (!running && snapshot.stage != JobStage::done) snapshot.eta_seconds.reset();
    return snapshot;
}

// False means only that the id is unknown. The context is told to cancel before the record
// changes, so a job that refuses because it is finishing keeps its own outcome.
bool cancel_job(JobTable& table, const std::string& id) {
    std::shared_ptr<JobContext> job;
    {
        std::lock_guard guard(table._jobs_lock);
        if (!table._jobs.contains(id)) return false;
        const auto it = table._running.find(id);
        if (it == table._running.end()) return true;  // already ended: nothing changes
        job = it->second;
    }
    // A job already putting its finished file in place ends done: nothing changes either.
    if (!job->cancel()) return true;
    {
        // A waiting job never starts.
        std::lock_guard guard(table._queue_lock);
        std::erase_if(table._waiting,
                      [&](const JobTable::Waiting& waiting) { return waiting.id == id; });
    }
    auto record = std::make_shared<const Json>(cancelled_record());
    std::lock_guard guard(table._jobs_lock);
    // If the job's thread has removed the entry in the meantime, its record stands.
    if (table._running.erase(id) > 0) table._jobs[id] = std::move(record);
    return true;
}

// Waiting jobs count too, since they are in the running map from the moment they are posted.
std::vector<std::shared_ptr<JobContext>> unfinished_jobs(JobTable& table) {
    std::vector<std::shared_ptr<JobContext>> jobs;
    std::lock_guard guard(table._jobs_lock);
    for (const auto& [id, job] : table._running)
        jobs.push_back(job);
    return jobs;
}

// An ApplyError is stored with its message alone; other exceptions also get a traceback with the
// steps taken from the job. Nothing thrown by the work itself leaves this function, so the caller
// can go on to free the job's place.
void _run_job(JobTable& table, const JobRunner& run, const std::string& job_id, const Json& body,
              const std::shared_ptr<JobContext>& job) {
    Json record;
    try {
        Json result = run(*job, body);
        job->progress().finish();
        record = status_record("done");
        record["result"] = std::move(result);
    } catch (const ApplyError& e) {
        record = status_record("error");
        record["error"] = e.what();
    } catch (...) {
        record = failure_record(std::current_exception(), job_id, job->steps().take());
    }
    // However the work ended, a cancelled job reads as cancelled: its files are gone.
    if (job->cancelled()) record = cancelled_record();
    auto stored = std::make_shared<const Json>(std::move(record));
    std::lock_guard guard(table._jobs_lock);
    // A cancel took the context and stored the job's final record already.
    if (table._running.erase(job_id) == 0 && job->cancelled()) return;
    table._jobs[job_id] = std::move(stored);
}

}  // namespace brindo
