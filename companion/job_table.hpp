// The job table: every job's record for the life of the process, the queue of jobs waiting for
// their turn, and the runner that turns a job's outcome into its final record. The records are
// the state job threads share; one mutex guards them, held for a single map operation at a time.
#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/json_text.hpp"
#include "engine/sys/job_context.hpp"

namespace brindo {

// How many jobs work at a time unless the settings say otherwise ("max_trabajos"): a burst of
// jobs (one per selected clip) would otherwise start every encoder at once, and each job's
// encoders already use every core.
inline constexpr int DEFAULT_MAX_WORKING_JOBS = 2;
inline constexpr const char* MAX_WORKING_JOBS_KEY = "max_trabajos";

// Runs a clip job for a body, with its context, and returns its result record.
using JobRunner = std::function<Json(JobContext&, const Json&)>;

struct JobTable {
    std::mutex _jobs_lock;
    std::map<std::string, std::shared_ptr<const Json>> _jobs;
    // The context of every job that has not ended (waiting or working), removed when the
    // job's final record is stored: whoever removes it (the job's end or a cancel) stores
    // that record.
    std::map<std::string, std::shared_ptr<JobContext>> _running;
    // Every job's context, kept for its progress after it ended.
    std::map<std::string, std::shared_ptr<JobContext>> _progress;

    // Jobs accepted but not yet working, in arrival order, and how many work now. Guarded by
    // _queue_lock, which is never held together with _jobs_lock.
    struct Waiting {
        std::string id;
        JobRunner run;
        Json body;
    };
    std::mutex _queue_lock;
    std::deque<Waiting> _waiting;
    int _working = 0;
    int _max_working = DEFAULT_MAX_WORKING_JOBS;

    // What one job found that the next ones may use (a range's analysis), shared by all.
    std::shared_ptr<AnswerStore> _answers = std::make_shared<AnswerStore>();
};

// "max_trabajos" of a settings object: a whole number of at least 1, else the default.
int max_working_jobs(const Json& settings);

// Replaces the record of `id`.
void store_record(JobTable& table, const std::string& id, Json record);

// The record of `id`, or null when no job has that id.
std::shared_ptr<const Json> find_record(JobTable& table, const std::string& id);

// Stores `status` "running" under a fresh 32-hex-digit id and returns the id. The job works on
// a thread of its own as soon as fewer than "max_trabajos" of `settings` (the settings as they
// are now, which the job keeps) are working; until then it waits, in arrival order. A job
// that cannot get a thread ends at once as a failure.
std::string start_job(const std::shared_ptr<JobTable>& table, const JobRunner& run,
                      const Json& body, Json settings = Json::object());

// How far the job `id` has come; absent when no job has that id. A waiting job is "en
// espera"; a job that ended in error keeps the stage and fraction it reached, without an
// estimate.
std::optional<ProgressSnapshot> find_progress(JobTable& table, const std::string& id);

// Cancels the job `id`: a waiting job ends at once; a working one has its encoders stopped
// and its temporary files and empty output removed; either way its record becomes `status`
// "error" with `error` "Trabajo cancelado". A job that has ended, or that is already putting
// its finished file in place, is left as it is. False when no job has that id.
bool cancel_job(JobTable& table, const std::string& id);

// The contexts of every job that has not ended, for the program's stop.
std::vector<std::shared_ptr<JobContext>> unfinished_jobs(JobTable& table);

// Runs a job to its end with `job` and stores its final record, unless a cancel stored it
// already; never throws.
void _run_job(JobTable& table, const JobRunner& run, const std::string& job_id, const Json& body,
              const std::shared_ptr<JobContext>& job);

// The record stored for an unexpected failure: a one-line error and a multi-line trace naming
// the `steps` the failure unwound, outermost first.
Json failure_record(const std::exception_ptr& error, const std::string& job_id,
                    const std::vector<std::string>& steps = {});

}  // namespace brindo
