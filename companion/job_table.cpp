#include "companion/job_table.hpp"

#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <thread>

#include "engine/base/steps.hpp"
#include "engine/base/utf8.hpp"
#include "engine/jobs/job_common.hpp"

namespace brindo {
namespace {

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

void store_record(JobTable& table, const std::string& id, Json record) {
    auto stored = std::make_shared<const Json>(std::move(record));
    std::lock_guard guard(table._jobs_lock);
    table._jobs[id] = std::move(stored);
}

std::shared_ptr<const Json> find_record(JobTable& table, const std::string& id) {
    std::lock_guard guard(table._jobs_lock);
    const auto it = table._jobs.find(id);
    return it == table._jobs.end() ? nullptr : it->second;
}

std::string start_job(const std::shared_ptr<JobTable>& table, const JobRunner& run,
                      const Json& body) {
    const std::string id = new_job_id();
    {
        auto running = std::make_shared<const Json>(status_record("running"));
        std::lock_guard guard(table->_jobs_lock);
        table->_jobs[id] = std::move(running);
        auto control = std::make_shared<JobControl>();
        table->_running[id] = control;
        table->_progress[id] = std::move(control);
    }
    try {
        std::thread([table, run, id, body] { _run_job(*table, run, id, body); }).detach();
    } catch (const std::system_error&) {
        // No thread could be started: the job still ends, as a failure the panel can show.
        Json failed = failure_record(std::current_exception(), id);
        std::lock_guard guard(table->_jobs_lock);
        table->_running.erase(id);
        table->_jobs[id] = std::make_shared<const Json>(std::move(failed));
    }
    return id;
}

Json failure_record(const std::exception_ptr& error, const std::string& job_id) {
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
    for (const auto& step : take_unwound_steps())
        trace += "  in step: " + step + "\n";
    trace += type + ": " + message;
    Json record = status_record("error");
    record["error"] = message.empty() ? type : first_line(message);
    record["traceback"] = trace;
    return record;
}

std::optional<ProgressSnapshot> find_progress(JobTable& table, const std::string& id) {
    std::shared_ptr<JobControl> job;
    bool running = false;
    {
        std::lock_guard guard(table._jobs_lock);
        const auto it = table._progress.find(id);
        if (it == table._progress.end()) return std::nullopt;
        job = it->second;
        running = table._running.contains(id);
    }
    ProgressSnapshot snapshot = job->progress().snapshot();
    if (!running && snapshot.stage != JobStage::done) snapshot.eta_seconds.reset();
    return snapshot;
}

bool cancel_job(JobTable& table, const std::string& id) {
    std::shared_ptr<JobControl> job;
    {
        Json cancelled = status_record("error");
        cancelled["error"] = MSG_JOB_CANCELLED;
        auto record = std::make_shared<const Json>(std::move(cancelled));
        std::lock_guard guard(table._jobs_lock);
        if (!table._jobs.contains(id)) return false;
        const auto it = table._running.find(id);
        if (it == table._running.end()) return true;  // already ended: nothing changes
        job = std::move(it->second);
        table._running.erase(it);
        table._jobs[id] = std::move(record);
    }
    job->cancel();
    return true;
}

void _run_job(JobTable& table, const JobRunner& run, const std::string& job_id, const Json& body) {
    std::shared_ptr<JobControl> job;
    {
        std::lock_guard guard(table._jobs_lock);
        const auto it = table._running.find(job_id);
        if (it != table._running.end()) job = it->second;
    }
    // A job started without the table's handle (directly, in a test) gets one of its own.
    if (!job) job = std::make_shared<JobControl>();
    const JobScope scope(job);
    Json record;
    try {
        Json result = run(body);
        job->progress().finish();
        record = status_record("done");
        record["result"] = std::move(result);
    } catch (const ApplyError& e) {
        record = status_record("error");
        record["error"] = e.what();
    } catch (...) {
        record = failure_record(std::current_exception(), job_id);
    }
    auto stored = std::make_shared<const Json>(std::move(record));
    std::lock_guard guard(table._jobs_lock);
    // A cancel took the handle and stored the job's final record already.
    if (table._running.erase(job_id) == 0 && job->cancelled()) return;
    table._jobs[job_id] = std::move(stored);
}

}  // namespace brindo
