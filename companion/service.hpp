// The local job service: the HTTP envelope, the dispatch of routes, the job table and the
// job runner. Routing is a pure function of the request; Handler is the thin socket shell.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/json_text.hpp"

namespace brindo {

inline constexpr const char* HOST = "127.0.0.1";
inline constexpr unsigned short PORT = 8934;
inline constexpr std::size_t MAX_BODY_BYTES = 16 * 1024 * 1024;
inline constexpr int REQUEST_TIME_LIMIT_SECONDS = 30;

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;
    std::string target;
    Headers headers;
    std::string body;
    std::optional<std::string> header(const std::string& name) const;  // case-insensitive
};

// An answer; `headers` are those after the server and date headers, in order.
struct HttpReply {
    int status = 200;
    Headers headers;
    std::string body;
};

// Thrown by a route that cannot answer: the connection is then closed without an answer.
class NoAnswer : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct ServiceOptions {
    // Runs a clip job for a body and returns its result record.
    std::function<Json(const Json&)> run_job;
    std::filesystem::path config_path;
    // Answers GET "/balance" for the raw query text; absent: the route is not served.
    std::function<HttpReply(const std::string& query)> balance;
    // How long one connection may take to deliver its whole request.
    std::chrono::milliseconds request_time_limit{REQUEST_TIME_LIMIT_SECONDS * 1000};
};

// Options of the real program: the clip jobs and the user's settings file.
ServiceOptions default_service_options();

struct ServiceState {
    explicit ServiceState(ServiceOptions opts) : options(std::move(opts)) {}
    const ServiceOptions options;
    std::mutex _jobs_lock;
    std::map<std::string, std::shared_ptr<const Json>> _jobs;
};

// The envelope of every JSON answer: status, body text and the three headers in order.
HttpReply _send_json(int status, const Json& body);

// Turns one request into its answer; may start a job thread. Throws NoAnswer (or anything
// else) when the request must end without an answer.
HttpReply route_request(const HttpRequest& request, const std::shared_ptr<ServiceState>& state);

// Runs a job to its end and stores its final record; never throws.
void _run_job(const std::shared_ptr<ServiceState>& state, const std::string& job_id,
              const Json& body);

// The record stored for an unexpected failure: a one-line error and a multi-line trace.
Json failure_record(const std::exception_ptr& error, const std::string& job_id);

// Binds host:port (0 picks a free port) and serves each connection on a thread of its own,
// forever. `on_listening` runs once the socket listens, with the bound port. Throws when
// the socket cannot be opened.
void serve(const std::string& host, unsigned short port, std::shared_ptr<ServiceState> state,
           const std::function<void(unsigned short)>& on_listening);

}  // namespace brindo
