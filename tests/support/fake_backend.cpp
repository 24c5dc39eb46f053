/*
 * Runs an HTTP server inside the test process so that client code meets fixed answers. An accept
 * thread gives each connection a thread of its own, which reads one request, records it, copies
 * the reply set at that moment and sends it. `lock` guards the state these threads share with the
 * test. Destruction raises a stop flag, wakes the accept call and the stalled sessions, and joins
 * the threads. Beside the server stand the reply table, an environment override for the client's
 * address and a source of ports that refuse connections.
 */
#include "tests/support/fake_backend.hpp"

#include "engine/selection/backend_client.hpp"

#include <utility>  // Boost 1.74 asio uses std::exchange without including it

#include <strings.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace brindo::testkit {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// libcurl's global set-up must happen before any test starts a thread.
[[maybe_unused]] const bool client_ready = (prepare_backend_client(), true);

// For JSON answered at once; table entries with another type or a stall spell out all four fields.
CannedReply json_reply(int status, std::string body) {
    return {status, "application/json", std::move(body), false};
}

// Every reply the backend tests use, by name. Tool replies name ids of the test grids'
// pools; "ten_ids" needs a slow pool of at least ten.
const std::map<std::string, CannedReply, std::less<>> CANNED_REPLIES = {
    {"tool_reply",
     json_reply(200, R"({"id": "msg_1", "stop_reason": "tool_use", "content": [)"
                     R"({"type": "tool_use", "id": "tu_1", "name": "select_ramps", )"
                     R"("input": {"slow_ramp_ids": [1, 0], "fast_segment_ids": [0]}}], )"
                     R"("credits_remaining": 41})")},
    {"text_then_tool",
     json_reply(200, R"({"stop_reason": "tool_use", "content": [)"
                     R"({"type": "text", "text": "Elijo el segundo."}, )"
                     R"({"type": "tool_use", "name": "select_ramps", )"
                     R"("input": {"slow_ramp_ids": [1], "fast_segment_ids": []}}], )"
                     R"("credits_remaining": 7})")},
    {"two_tool_uses",
     json_reply(
         200,
         R"({"stop_reason": "tool_use", "content": [)"
         R"({"type": "tool_use", "name": "other_tool", "input": {"slow_ramp_ids": [0]}}, )"
         R"({"type": "tool_use", "name": "select_ramps", "input": {"slow_ramp_ids": [1]}}, )"
         R"({"type": "tool_use", "name": "select_ramps", "input": {"slow_ramp_ids": [0]}}]})")},
    {"bad_ids",
     json_reply(200,
                R"({"stop_reason": "tool_use", "content": [{"type": "tool_use", )"
                R"("name": "select_ramps", "input": {"slow_ramp_ids": [25, -1, 2.5, 3.0, 1e1, )"
                R"("4", true, null], "fast_segment_ids": null}}], "credits_remaining": 5})")},
    {"ten_ids",
     json_reply(200,
                R"({"stop_reason": "tool_use", "content": [{"type": "tool_use", )"
                R"("name": "select_ramps", "input": {"slow_ramp_ids": [9, 3, 3, 7, 0, 5, 1, 8, )"
                R"(2, 4], "fast_segment_ids": [2, 0, 99]}}]})")},
    {"no_tool_use",
     json_reply(200,
                R"({"stop_reason": "end_turn", "content": [{"type": "text", "text": "Hola"}]})")},
    {"null_input",
     json_reply(200, R"({"stop_reason": "tool_use", "content": [{"type": "tool_use", )"
                     R"("name": "select_ramps", "input": null}]})")},
    {"input_not_object",
     json_reply(200, R"({"stop_reason": "tool_use", "content": [{"type": "tool_use", )"
                     R"("name": "select_ramps", "input": [0, 1]}]})")},
    {"ids_not_array",
     json_reply(200, R"({"stop_reason": "tool_use", "content": [{"type": "tool_use", )"
                     R"("name": "select_ramps", "input": {"slow_ramp_ids": 0}}]})")},
    {"content_not_object", json_reply(200, R"({"stop_reason": "tool_use", "content": ["hola"]})")},
    {"missing_stop_reason", json_reply(200, R"({"content": []})")},
    {"not_json", {200, "text/html", "<html><body>portal</body></html>", false}},
    {"detail_402", json_reply(402, R"({"detail": "Creditos insuficientes para este codigo"})")},
    {"html_502", {502, "text/html", "<html><body>Bad gateway</body></html>", false}},
    {"balance", json_reply(200, R"({"credits_remaining": 17})")},
    {"balance_without_credits", json_reply(200, R"({"plan": "basic"})")},
    {"balance_rejected", json_reply(401, R"({"detail": "Codigo invalido"})")},
    {"stall", {200, "application/json", "", true}},
};

}  // namespace

const CannedReply& canned(std::string_view name) {
    // The map's std::less<> allows a lookup by string_view without building a string. The returned
    // reference stays good because the map is const.
    const auto it = CANNED_REPLIES.find(name);
    if (it == CANNED_REPLIES.end()) throw std::out_of_range("no canned reply " + std::string(name));
    return it->second;
}

// When a header is repeated, the first one received is returned.
std::optional<std::string> RecordedRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    }
    return std::nullopt;
}

struct FakeBackend::Impl {
    // Declared before the acceptor, which is built on it. Nothing calls run(): the socket calls
    // here block, which is why each connection needs a thread.
    asio::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    // Set before the accept thread starts and constant afterwards, so it is read without the lock.
    unsigned short port = 0;
    std::mutex lock;
    std::condition_variable stopping;
    bool stop = false;
    CannedReply reply;
    std::vector<RecordedRequest> requests;
    // Grows in the accept thread alone; the destructor walks it only after joining that thread.
    std::vector<std::thread> sessions;
    std::thread accept_thread;

    void accept_loop() {
        for (;;) {
            tcp::socket socket(ioc);
            beast::error_code ec;
            // Blocks outside the lock; otherwise sessions could not record and the destructor
            // could not set `stop`.
            acceptor.accept(socket, ec);
            std::lock_guard guard(lock);
            // Comes before any session is started, so the destructor's wake-up connection ends the
            // loop and is not served.
            if (stop) return;
            if (ec) continue;
            sessions.emplace_back([this, s = std::move(socket)]() mutable { session(s); });
        }
    }

    void session(tcp::socket& socket) {
        beast::flat_buffer buffer;
        http::request_parser<http::string_body> parser;
        // A body above 1 MiB makes the read fail, and the connection then closes with no record
        // and no answer.
        parser.body_limit(1024 * 1024);
        beast::error_code ec;
        http::read(socket, buffer, parser, ec);
        if (ec) return;
        const auto& req = parser.get();
        RecordedRequest record;
        record.method = std::string(req.method_string());
        record.target = std::string(req.target());
        for (const auto& field : req) {
            record.headers.emplace_back(std::string(field.name_string()),
                                        std::string(field.value()));
        }
        record.body = req.body();

        // Recording comes before answering, so a test that has its reply finds the request in
        // requests().
        std::unique_lock guard(lock);
        requests.push_back(std::move(record));
        // A copy, because reply_with may change the original once the lock is released.
        const CannedReply answer = reply;
        if (answer.stall) {
            // Waiting lets go of the lock, so other requests go on. The predicate covers a `stop`
            // set before the wait began. Returning closes the connection unanswered.
            stopping.wait(guard, [this] { return stop; });
            return;
        }
        // Released before writing, so a slow client does not hold up the other sessions.
        guard.unlock();

        http::response<http::string_body> res{static_cast<http::status>(answer.status), 11};
        res.set(http::field::content_type, answer.content_type);
        res.keep_alive(false);
        res.body() = answer.body;
        // Must follow the body, since it sets Content-Length from it.
        res.prepare_payload();
        // Errors go into `ec` and are dropped: the client may have hung up, and an exception
        // leaving this thread would end the process.
        http::write(socket, res, ec);
        socket.shutdown(tcp::socket::shutdown_send, ec);
    }
};

FakeBackend::FakeBackend(CannedReply reply) : impl_(std::make_unique<Impl>()) {
    impl_->reply = std::move(reply);
    // Port 0 lets the system pick a free port, which local_endpoint() reports after the bind.
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.bind(endpoint);
    // Listening starts before the thread does, so a client can connect as soon as the constructor
    // returns.
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    impl_->accept_thread = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

FakeBackend::~FakeBackend() {
    {
        // Needed even for one flag: without the lock a session could find `stop` false, miss the
        // notification and then sleep on.
        std::lock_guard guard(impl_->lock);
        impl_->stop = true;
    }
    impl_->stopping.notify_all();
    // Wake the blocking accept with a connection of our own.
    try {
        asio::io_context ioc;
        tcp::socket wake(ioc);
        // Must come after `stop` is set, or the loop would take this connection for a client and
        // block in accept again.
        wake.connect({asio::ip::make_address("127.0.0.1"), impl_->port});
    } catch (const std::exception&) {
    }
    // The accept thread goes first, so no session is added while the list is joined. A session
    // still reading ends only when its client completes the request or closes.
    impl_->accept_thread.join();
    for (auto& session : impl_->sessions)
        session.join();
}

unsigned short FakeBackend::port() const {
    return impl_->port;
}

std::string FakeBackend::base_url() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + "/functions/v1";
}

void FakeBackend::reply_with(CannedReply reply) {
    // Applies to requests recorded from now on; a session already stalled stays so until
    // destruction.
    std::lock_guard guard(impl_->lock);
    impl_->reply = std::move(reply);
}

std::vector<RecordedRequest> FakeBackend::requests() const {
    // Returns a copy, as sessions may append while the caller looks.
    std::lock_guard guard(impl_->lock);
    return impl_->requests;
}

ScopedBackendUrl::ScopedBackendUrl(const std::string& url) {
    // Copied into a string before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TALVORA_BRINDO_BACKEND_URL")) previous_ = old;
    setenv("TALVORA_BRINDO_BACKEND_URL", url.c_str(), 1);
}

ScopedBackendUrl::~ScopedBackendUrl() {
    // An unset variable is told apart from an empty one, so each comes back as it was. Overlapping
    // objects must end in reverse order, as nested scopes do.
    if (previous_) {
        setenv("TALVORA_BRINDO_BACKEND_URL", previous_->c_str(), 1);
    } else {
        unsetenv("TALVORA_BRINDO_BACKEND_URL");
    }
}

unsigned short closed_port() {
    asio::io_context ioc;
    // This constructor opens, binds and listens; the port is released on return. The system may
    // hand it out again later, so use it soon.
    tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

}  // namespace brindo::testkit
