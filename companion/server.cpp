#include "companion/server.hpp"

#include <utility>  // Boost 1.74 asio uses std::exchange without including it

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <fstream>
#include <iostream>
#include <thread>

#include "companion/routing.hpp"
#include "engine/sys/os.hpp"
#include "engine/sys/paths.hpp"

namespace brindo {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr const char* SERVER_NAME = "TalvoraBrindoCompanion/1.0";
constexpr std::size_t FILE_CHUNK_BYTES = 256 * 1024;

std::string first_line(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

// Threads that route requests. Routing may take a while (the balance route waits for the
// credits backend), so it never runs on the I/O thread. A thread whose request is done waits
// a while for the next one: on a machine busy with encoders a newly created thread is queued
// behind them, while a waiting thread is woken at once.
struct RoutingThreads {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::function<void()>> pending;
    std::size_t idle = 0;
};

constexpr auto ROUTING_THREAD_IDLE_TIME = std::chrono::seconds(30);

void routing_thread(const std::shared_ptr<RoutingThreads>& threads, std::function<void()> task) {
    for (;;) {
        task();
        task = nullptr;
        std::unique_lock guard(threads->lock);
        ++threads->idle;
        const bool woken = threads->wake.wait_for(guard, ROUTING_THREAD_IDLE_TIME,
                                                  [&] { return !threads->pending.empty(); });
        --threads->idle;
        if (!woken) return;
        task = std::move(threads->pending.front());
        threads->pending.pop_front();
    }
}

// Runs `task` on a waiting routing thread, or on a new one; false when no thread could be had.
bool dispatch(const std::shared_ptr<RoutingThreads>& threads, std::function<void()> task) {
    {
        std::lock_guard guard(threads->lock);
        if (threads->idle > threads->pending.size()) {
            threads->pending.push_back(std::move(task));
            threads->wake.notify_one();
            return true;
        }
    }
    try {
        std::thread([threads, task = std::move(task)] { routing_thread(threads, task); }).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

void report(const std::string& what) {
    std::cerr << "Talvora Brindo: request failed: " + first_line(what) + "\n" << std::flush;
}

// One connection, one request: read it within the time and size limits, route it on a
// routing thread, answer, close. All socket work runs on the one I/O thread, so a waiting
// connection costs its socket and nothing else.
class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(tcp::socket socket, std::shared_ptr<ServiceState> state,
            std::shared_ptr<RoutingThreads> threads)
        : stream_(std::move(socket)), state_(std::move(state)), threads_(std::move(threads)) {
        parser_.body_limit(MAX_BODY_BYTES);
        parser_.header_limit(64 * 1024);
    }

    void start() {
        stream_.expires_after(state_->options.request_time_limit);
        http::async_read(
            stream_, buffer_, parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
    }

  private:
    void on_read(beast::error_code ec) {
        if (ec == http::error::end_of_stream) return;  // connected and left without a request
        if (ec) {
            report("read: " + ec.message());
            return;
        }
        if (!dispatch(threads_, [self = shared_from_this()] { self->route(); })) {
            report("no thread to route the request");
        }
    }

    void route() {
        const auto& msg = parser_.get();
        HttpRequest request;
        request.method = std::string(msg.method_string());
        request.target = std::string(msg.target());
        for (const auto& field : msg) {
            request.headers.emplace_back(std::string(field.name_string()),
                                         std::string(field.value()));
        }
        request.body = msg.body();
        if (state_->log_requests.enabled(state_->options.config_path)) {
            std::cerr << request_log_line(request) + "\n" << std::flush;
        }

        HttpReply reply;
        try {
            reply = route_request(request, state_);
        } catch (const std::exception& e) {
            report(e.what());
            asio::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
            return;
        } catch (...) {
            report("unknown failure");
            asio::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
            return;
        }
        response_.version(10);
        response_.result(static_cast<unsigned>(reply.status));
        response_.set(http::field::server, SERVER_NAME);
        response_.set(http::field::date, os::http_date(std::time(nullptr)));
        for (const auto& [name, value] : reply.headers)
            response_.insert(name, value);
        response_.body() = std::move(reply.body);
        if (reply.file) {
            // Opened here, off the I/O thread; the headers already give the length.
            file_.open(reply.file->path, std::ios::binary);
            if (file_) file_.seekg(static_cast<std::streamoff>(reply.file->offset));
            if (!file_) {
                report("cannot open " + path_to_utf8(reply.file->path));
                asio::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
                return;
            }
            file_left_ = reply.file->length;
        }
        asio::post(stream_.get_executor(), [self = shared_from_this()] { self->write(); });
    }

    void write() {
        stream_.expires_after(state_->options.request_time_limit);
        http::async_write(stream_, response_,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (!ec) self->write_file();
                          });
    }

    // Sends the file's stretch a buffer at a time, so memory stays the same whatever its size.
    // Each buffer gets the request time limit: a reader that stops for longer loses the
    // connection, and a video element asks again with a range.
    void write_file() {
        if (file_left_ == 0) {
            close();
            return;
        }
        chunk_.resize(FILE_CHUNK_BYTES);
        const auto wanted =
            static_cast<std::streamsize>(std::min<std::uint64_t>(file_left_, chunk_.size()));
        file_.read(chunk_.data(), wanted);
        const std::streamsize got = file_.gcount();
        if (got <= 0) {
            // The file shrank under us: the length promised cannot be kept.
            report("render file ended early");
            close();
            return;
        }
        file_left_ -= static_cast<std::uint64_t>(got);
        stream_.expires_after(state_->options.request_time_limit);
        asio::async_write(stream_, asio::buffer(chunk_.data(), static_cast<std::size_t>(got)),
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (!ec) self->write_file();
                          });
    }

    void close() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    }

    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    http::request_parser<http::string_body> parser_;
    http::response<http::string_body> response_;
    std::ifstream file_;
    std::uint64_t file_left_ = 0;
    std::vector<char> chunk_;
    std::shared_ptr<ServiceState> state_;
    std::shared_ptr<RoutingThreads> threads_;
};

// How long the accept loop rests when accepting fails (out of descriptors, most often).
constexpr auto ACCEPT_RETRY_WAIT = std::chrono::milliseconds(50);

}  // namespace

void serve(const std::string& host, unsigned short port, std::shared_ptr<ServiceState> state,
           const std::function<void(unsigned short)>& on_listening) {
    // One io_context for every connection, run by one I/O thread. It is never destroyed: the
    // thread runs until the process ends, like the serving loop.
    static asio::io_context& ioc = *new asio::io_context();
    const tcp::endpoint endpoint(asio::ip::make_address(host), port);
    tcp::acceptor acceptor(ioc);
    acceptor.open(endpoint.protocol());
    // No child may keep the port: encoder children must not inherit the listening socket.
    os::keep_from_children(static_cast<std::uintptr_t>(acceptor.native_handle()));
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint);
    acceptor.listen(asio::socket_base::max_listen_connections);
    static std::once_flag io_thread_started;
    std::call_once(io_thread_started, [] {
        // Lives as long as the process, like the io_context it runs.
        std::thread([] {
            auto work = asio::make_work_guard(ioc);
            for (;;) {
                try {
                    ioc.run();
                } catch (const std::exception& e) {
                    report(e.what());
                }
            }
        }).detach();
    });
    if (on_listening) on_listening(acceptor.local_endpoint().port());
    const auto threads = std::make_shared<RoutingThreads>();
    for (;;) {
        try {
            tcp::socket socket(ioc);
            beast::error_code ec;
            acceptor.accept(socket, ec);
            if (ec) {
                // Out of descriptors or a connection reset before accept: rest, go on.
                std::this_thread::sleep_for(ACCEPT_RETRY_WAIT);
                continue;
            }
            os::keep_from_children(static_cast<std::uintptr_t>(socket.native_handle()));
            auto session = std::make_shared<Session>(std::move(socket), state, threads);
            asio::post(ioc, [session] { session->start(); });
        } catch (const std::exception& e) {
            // Never leave the serving loop: whatever one connection hit, the next is served.
            report(e.what());
            std::this_thread::sleep_for(ACCEPT_RETRY_WAIT);
        }
    }
}

}  // namespace brindo
