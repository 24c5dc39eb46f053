// The job table: every job's record for the life of the process, and the runner that turns
// a job's outcome into its final record. The table is the only state job threads share; one
// mutex guards it, held for a single map operation at a time.
#pragma once

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/base/json_text.hpp"
#include "engine/sys/live_registry.hpp"

namespace brindo {

struct JobTable {
    std::mutex _jobs_lock;
    std::map<std::string, std::shared_ptr<const Json>> _jobs;
    // The cancellation handle of every running job, removed when the job's final record is
    // stored: whoever removes it (the job's end or a cancel) stores that record.
    std::map<std::string, std::shared_ptr<JobControl>> _running;
    // Every job's handle, kept for its progress after it ended.
    std::map<std::string, std::shared_ptr<JobControl>> _progress;
};

// Runs a clip job for a body and returns its result record.
using JobRunner = std::function<Json(const Json&)>;

// Replaces the record of `id`.
void store_record(JobTable& table, const std::string& id, Json record);

// The record of `id`, or null when no job has that id.
std::shared_ptr<const Json> find_record(JobTable& table, const std::string& id);

// Stores `status` "running" under a fresh 32-hex-digit id, starts the job on a thread of its
// own and returns the id. A job that cannot get a thread ends at once as a failure.
std::string start_job(const std::shared_ptr<JobTable>& table, const JobRunner& run,
                      const Json& body);

// How far the job `id` has come; absent when no job has that id. A job that ended in error
// keeps the stage and fraction it reached, without an estimate.
std::optional<ProgressSnapshot> find_progress(JobTable& table, const std::string& id);

// Cancels the job `id`: a running job's record becomes `status` "error" with `error`
// "Trabajo cancelado" and its encoders, temporary files and empty output go; a job that has
// ended is left as it is. False when no job has that id.
bool cancel_job(JobTable& table, const std::string& id);

// Runs a job to its end and stores its final record, unless it was cancelled; never throws.
void _run_job(JobTable& table, const JobRunner& run, const std::string& job_id, const Json& body);

// The record stored for an unexpected failure: a one-line error and a multi-line trace.
Json failure_record(const std::exception_ptr& error, const std::string& job_id);

}  // namespace brindo
