#include "companion/service.hpp"

#include <strings.h>

#include <utility>  // Boost 1.74 asio uses std::exchange without including it

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/uuid/uuid.hpp>
#include <boost/uuid/uuid_generators.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <iostream>
#include <thread>

#include "companion/balance_route.hpp"
#include "companion/config.hpp"
#include "engine/jobs/clip_jobs.hpp"
#include "engine/jobs/job_common.hpp"
#include "engine/base/steps.hpp"

namespace brindo {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr const char* SERVER_NAME = "TalvoraBrindoCompanion/1.0";
constexpr const char* MSG_UNKNOWN_ROUTE = "ruta desconocida";
constexpr const char* MSG_UNKNOWN_JOB = "job_id desconocido";
constexpr const char* MSG_BAD_BODY = "body invalido (JSON esperado)";
constexpr const char* MSG_FORBIDDEN_ORIGIN = "origen no permitido";

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool is_local_host_name(std::string_view host) {
    return iequals(host, "127.0.0.1") || iequals(host, "localhost") || iequals(host, "[::1]");
}

// The host part of a Host header value or of an origin's authority, without the port.
std::string_view host_without_port(std::string_view authority) {
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        return close == std::string_view::npos ? authority : authority.substr(0, close + 1);
    }
    return authority.substr(0, authority.find(':'));
}

// Pages of other sites must not reach the companion through the user's browser: a foreign
// Host (DNS rebinding), a cross-site fetch, or an http(s) Origin on another host.
bool origin_allowed(const HttpRequest& req) {
    if (const auto host = req.header("Host");
        host && !is_local_host_name(host_without_port(*host))) {
        return false;
    }
    if (const auto site = req.header("Sec-Fetch-Site"); site && iequals(*site, "cross-site")) {
        return false;
    }
    if (const auto origin = req.header("Origin")) {
        const std::string_view o = *origin;
        const auto sep = o.find("://");
        if (sep != std::string_view::npos) {
            const std::string_view scheme = o.substr(0, sep);
            std::string_view authority = o.substr(sep + 3);
            authority = authority.substr(0, authority.find('/'));
            if ((iequals(scheme, "http") || iequals(scheme, "https")) &&
                !is_local_host_name(host_without_port(authority))) {
                return false;
            }
        }
    }
    return true;
}

// Splits a GET target like a URL: an absolute target loses its scheme and authority, the
// path ends at '?' or '#', and the query runs from '?' to '#'.
std::pair<std::string, std::string> split_target(const std::string& target) {
    std::string rest = target;
    std::size_t scheme_end = rest.find("://");
    const bool has_scheme =
        scheme_end != std::string::npos && scheme_end > 0 &&
        rest.find_first_of("/?#") > scheme_end &&
        std::all_of(rest.begin(), rest.begin() + static_cast<long>(scheme_end), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        });
    if (has_scheme || rest.rfind("//", 0) == 0) {
        const std::size_t authority_start = has_scheme ? scheme_end + 3 : 2;
        const std::size_t path_start = rest.find_first_of("/?#", authority_start);
        rest = path_start == std::string::npos ? "" : rest.substr(path_start);
    }
    const std::size_t cut = rest.find_first_of("?#");
    if (cut == std::string::npos) return {rest, ""};
    std::string query;
    if (rest[cut] == '?') {
        const std::size_t hash = rest.find('#', cut);
        query =
            rest.substr(cut + 1, hash == std::string::npos ? std::string::npos : hash - cut - 1);
    }
    return {rest.substr(0, cut), query};
}

Json failure_body(const std::string& message) {
    Json body = Json::object();
    body["ok"] = false;
    body["error"] = message;
    return body;
}

HttpReply preflight() {
    return {204,
            {{"Access-Control-Allow-Origin", "*"},
             {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
             {"Access-Control-Allow-Headers", "Content-Type"}},
            ""};
}

HttpReply not_implemented(const std::string& method) {
    std::string page =
        "<!DOCTYPE HTML>\n<html lang=\"en\">\n    <head>\n        <meta charset=\"utf-8\">\n"
        "        <title>Error response</title>\n    </head>\n    <body>\n"
        "        <h1>Error response</h1>\n        <p>Error code: 501</p>\n"
        "        <p>Message: Unsupported method.</p>\n"
        "        <p>Error code explanation: 501 - Server does not support this operation.</p>\n"
        "    </body>\n</html>\n";
    if (method == "HEAD") page.clear();
    HttpReply reply{
        501, {{"Connection", "close"}, {"Content-Type", "text/html;charset=utf-8"}}, ""};
    if (!page.empty()) reply.headers.emplace_back("Content-Length", std::to_string(page.size()));
    reply.body = std::move(page);
    return reply;
}

std::string new_job_id() {
    thread_local boost::uuids::random_generator generate;
    std::string id = boost::uuids::to_string(generate());
    std::erase(id, '-');
    return id;
}

HttpReply job_status(const std::string& path, ServiceState& state) {
    const std::string id = path.substr(path.rfind('/') + 1);
    std::shared_ptr<const Json> record;
    {
        std::lock_guard guard(state._jobs_lock);
        const auto it = state._jobs.find(id);
        if (it != state._jobs.end()) record = it->second;
    }
    if (!record) return _send_json(404, failure_body(MSG_UNKNOWN_JOB));
    Json body = Json::object();
    body["ok"] = true;
    for (const auto& [key, value] : record->items())
        body[key] = value;
    return _send_json(200, body);
}

void store_record(ServiceState& state, const std::string& id, Json record) {
    auto stored = std::make_shared<const Json>(std::move(record));
    std::lock_guard guard(state._jobs_lock);
    state._jobs[id] = std::move(stored);
}

Json status_record(const char* status) {
    Json record = Json::object();
    record["status"] = status;
    return record;
}

HttpReply accept_job(const Json& body, const std::shared_ptr<ServiceState>& state) {
    const std::string id = new_job_id();
    store_record(*state, id, status_record("running"));
    try {
        std::thread([state, id, body] { _run_job(state, id, body); }).detach();
    } catch (const std::system_error&) {
        // No thread could be started: the job still ends, as a failure the panel can show.
        store_record(*state, id, failure_record(std::current_exception(), id));
    }
    Json answer = Json::object();
    answer["ok"] = true;
    answer["job_id"] = id;
    return _send_json(202, answer);
}

HttpReply get_activation_code_route(const ServiceState& state) {
    const std::optional<Json> stored = get_activation_code(state.options.config_path);
    Json answer = Json::object();
    answer["ok"] = true;
    answer["code"] = stored && json_truthy(*stored) ? *stored : Json("");
    return _send_json(200, answer);
}

HttpReply post_activation_code_route(const Json& body, const ServiceState& state) {
    if (!body.is_object()) throw NoAnswer("activation code body is not a JSON object");
    const auto it = body.find("code");
    set_activation_code(it != body.end() && json_truthy(*it) ? *it : Json(""),
                        state.options.config_path);
    Json answer = Json::object();
    answer["ok"] = true;
    return _send_json(200, answer);
}

std::string http_date() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

std::string first_line(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

// One connection, one request: read it within the time and size limits, answer, close.
class Handler {
  public:
    explicit Handler(std::shared_ptr<ServiceState> state) : state_(std::move(state)) {}
    tcp::socket& socket() { return socket_; }

    void run() {
        try {
            serve_one();
        } catch (const std::exception& e) {
            report(e.what());
        } catch (...) {
            report("unknown failure");
        }
    }

  private:
    void serve_one() {
        beast::tcp_stream stream(std::move(socket_));
        stream.expires_after(state_->options.request_time_limit);
        beast::flat_buffer buffer;
        http::request_parser<http::string_body> parser;
        parser.body_limit(MAX_BODY_BYTES);
        parser.header_limit(64 * 1024);
        beast::error_code ec;
        http::async_read(stream, buffer, parser,
                         [&ec](beast::error_code e, std::size_t) { ec = e; });
        ioc_.run();
        if (ec == http::error::end_of_stream) return;  // connected and left without a request
        if (ec) {
            report("read: " + ec.message());
            return;
        }

        const auto& msg = parser.get();
        HttpRequest request;
        request.method = std::string(msg.method_string());
        request.target = std::string(msg.target());
        for (const auto& field : msg) {
            request.headers.emplace_back(std::string(field.name_string()),
                                         std::string(field.value()));
        }
        request.body = msg.body();

        HttpReply reply;
        try {
            reply = route_request(request, state_);
        } catch (const std::exception& e) {
            report(e.what());
            stream.socket().shutdown(tcp::socket::shutdown_both, ec);
            return;
        }

        http::response<http::string_body> res;
        res.version(10);
        res.result(static_cast<unsigned>(reply.status));
        res.set(http::field::server, SERVER_NAME);
        res.set(http::field::date, http_date());
        for (const auto& [name, value] : reply.headers)
            res.insert(name, value);
        res.body() = std::move(reply.body);

        stream.expires_after(state_->options.request_time_limit);
        http::async_write(stream, res, [&ec](beast::error_code e, std::size_t) { ec = e; });
        ioc_.restart();
        ioc_.run();
        if (!ec) stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    }

    static void report(const std::string& what) {
        std::cerr << "Talvora Brindo: request failed: " + first_line(what) + "\n" << std::flush;
    }

    std::shared_ptr<ServiceState> state_;
    asio::io_context ioc_{1};
    tcp::socket socket_{ioc_};
};

// Threads that serve connections. Every connection gets a thread of its own, but a thread
// whose connection has ended waits a while for the next one: on a machine busy with encoders
// a newly created thread is queued behind them, while a waiting thread is woken at once.
struct ConnectionThreads {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::shared_ptr<Handler>> pending;
    std::size_t idle = 0;
};

constexpr auto CONNECTION_THREAD_IDLE_TIME = std::chrono::seconds(30);

void connection_thread(const std::shared_ptr<ConnectionThreads>& threads,
                       std::shared_ptr<Handler> handler) {
    for (;;) {
        handler->run();
        handler.reset();
        std::unique_lock guard(threads->lock);
        ++threads->idle;
        const bool woken = threads->wake.wait_for(guard, CONNECTION_THREAD_IDLE_TIME,
                                                  [&] { return !threads->pending.empty(); });
        --threads->idle;
        if (!woken) return;
        handler = std::move(threads->pending.front());
        threads->pending.pop_front();
    }
}

void dispatch(const std::shared_ptr<ConnectionThreads>& threads, std::shared_ptr<Handler> handler) {
    {
        std::lock_guard guard(threads->lock);
        if (threads->idle > threads->pending.size()) {
            threads->pending.push_back(std::move(handler));
            threads->wake.notify_one();
            return;
        }
    }
    try {
        std::thread([threads, handler] { connection_thread(threads, handler); }).detach();
    } catch (const std::system_error&) {
        // No thread for this connection: it is closed unanswered, the service goes on.
    }
}

}  // namespace

std::optional<std::string> HttpRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) return value;
    }
    return std::nullopt;
}

ServiceOptions default_service_options() {
    ServiceOptions options;
    options.run_job = run_clip_job;
    options.config_path = CONFIG_PATH();
    options.balance = balance_route;
    return options;
}

HttpReply _send_json(int status, const Json& body) {
    std::string text = to_json_line(body);
    return {status,
            {{"Content-Type", "application/json"},
             {"Content-Length", std::to_string(text.size())},
             {"Access-Control-Allow-Origin", "*"}},
            std::move(text)};
}

HttpReply route_request(const HttpRequest& req, const std::shared_ptr<ServiceState>& state) {
    if (!origin_allowed(req)) return _send_json(403, failure_body(MSG_FORBIDDEN_ORIGIN));
    if (req.method == "OPTIONS") return preflight();
    if (req.method == "GET") {
        const auto [path, query] = split_target(req.target);
        if (path == "/ping") {
            Json body = Json::object();
            body["ok"] = true;
            body["service"] = "talvora-brindo-companion";
            return _send_json(200, body);
        }
        if (path == "/activation-code") return get_activation_code_route(*state);
        if (path == "/balance" && state->options.balance) return state->options.balance(query);
        if (path.rfind("/estado/", 0) == 0 || path.rfind("/resultado/", 0) == 0) {
            return job_status(path, *state);
        }
        return _send_json(404, failure_body(MSG_UNKNOWN_ROUTE));
    }
    if (req.method == "POST") {
        Json body;
        try {
            body = Json::parse(req.body.empty() ? std::string("{}") : req.body);
        } catch (const Json::parse_error&) {
            return _send_json(400, failure_body(MSG_BAD_BODY));
        }
        if (req.target == "/activation-code") return post_activation_code_route(body, *state);
        if (req.target == "/aplicar") return accept_job(body, state);
        return _send_json(404, failure_body(MSG_UNKNOWN_ROUTE));
    }
    return not_implemented(req.method);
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

void _run_job(const std::shared_ptr<ServiceState>& state, const std::string& job_id,
              const Json& body) {
    Json record;
    try {
        Json result = state->options.run_job(body);
        record = status_record("done");
        record["result"] = std::move(result);
    } catch (const ApplyError& e) {
        record = status_record("error");
        record["error"] = e.what();
    } catch (...) {
        record = failure_record(std::current_exception(), job_id);
    }
    store_record(*state, job_id, std::move(record));
}

void serve(const std::string& host, unsigned short port, std::shared_ptr<ServiceState> state,
           const std::function<void(unsigned short)>& on_listening) {
    asio::io_context ioc{1};
    const tcp::endpoint endpoint(asio::ip::make_address(host), port);
    tcp::acceptor acceptor(ioc);
    acceptor.open(endpoint.protocol());
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
    if (on_listening) on_listening(acceptor.local_endpoint().port());
    const auto threads = std::make_shared<ConnectionThreads>();
    for (;;) {
        auto handler = std::make_shared<Handler>(state);
        beast::error_code ec;
        acceptor.accept(handler->socket(), ec);
        if (ec) {
            // Out of descriptors or a connection reset before accept: wait a moment, go on.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        dispatch(threads, std::move(handler));
    }
}

}  // namespace brindo
