// What the local job service holds: its options (the job runner, the settings file, the
// balance route, the time limit of one request) and its state (the options and the job table).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

#include "companion/http_message.hpp"
#include "companion/job_table.hpp"
#include "companion/request_log.hpp"

namespace brindo {

inline constexpr const char* HOST = "127.0.0.1";
inline constexpr unsigned short PORT = 8934;
// A job body is a few hundred bytes, a long list of marker ranges a few tens of KB.
inline constexpr std::size_t MAX_BODY_BYTES = 1024 * 1024;
inline constexpr int REQUEST_TIME_LIMIT_SECONDS = 30;

struct ServiceOptions {
    // Runs a clip job for a body and returns its result record.
    JobRunner run_job;
    std::filesystem::path config_path;
    // Answers GET "/balance" for the raw query text; absent: the route is not served.
    std::function<HttpReply(const std::string& query)> balance;
    // How long one connection may take to deliver its whole request.
    std::chrono::milliseconds request_time_limit{REQUEST_TIME_LIMIT_SECONDS * 1000};
};

// Options of the real program: the clip jobs and the user's settings file.
ServiceOptions default_service_options();

struct ServiceState {
    explicit ServiceState(ServiceOptions opts)
        : options(std::move(opts)), jobs(std::make_shared<JobTable>()) {}
    const ServiceOptions options;
    const std::shared_ptr<JobTable> jobs;
    RequestLogSwitch log_requests;
};

}  // namespace brindo
