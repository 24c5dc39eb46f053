#include "companion/server.hpp"

#include <utility>  // Boost 1.74 asio uses std::exchange without including it

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <iostream>
#include <thread>

#include "companion/routing.hpp"
#include "engine/sys/os.hpp"

namespace brindo {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr const char* SERVER_NAME = "TalvoraBrindoCompanion/1.0";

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
        res.set(http::field::date, os::http_date(std::time(nullptr)));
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

void serve(const std::string& host, unsigned short port, std::shared_ptr<ServiceState> state,
           const std::function<void(unsigned short)>& on_listening) {
    asio::io_context ioc{1};
    const tcp::endpoint endpoint(asio::ip::make_address(host), port);
    tcp::acceptor acceptor(ioc);
    acceptor.open(endpoint.protocol());
    // No child may keep the port: encoder children must not inherit the listening socket.
    os::keep_from_children(static_cast<std::uintptr_t>(acceptor.native_handle()));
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
        os::keep_from_children(static_cast<std::uintptr_t>(handler->socket().native_handle()));
        dispatch(threads, std::move(handler));
    }
}

}  // namespace brindo
