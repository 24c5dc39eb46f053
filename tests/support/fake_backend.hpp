// A fake credits backend for tests: a real HTTP server on a loopback port inside the test
// process that records every request and answers from a table of canned replies.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindo::testkit {

struct CannedReply {
    int status = 200;
    std::string content_type = "application/json";
    std::string body;
    bool stall = false;  // read the request, then never answer
};

// The named replies every backend test draws from; throws for an unknown name.
const CannedReply& canned(std::string_view name);

struct RecordedRequest {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    std::string body;
    std::optional<std::string> header(const std::string& name) const;  // case-insensitive
};

class FakeBackend {
  public:
    // Listens on a free loopback port and answers every request with `reply`.
    explicit FakeBackend(CannedReply reply = canned("tool_reply"));
    ~FakeBackend();
    FakeBackend(const FakeBackend&) = delete;
    FakeBackend& operator=(const FakeBackend&) = delete;

    unsigned short port() const;
    // The base URL the client should use: "http://127.0.0.1:<port>/functions/v1".
    std::string base_url() const;
    void reply_with(CannedReply reply);
    std::vector<RecordedRequest> requests() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Points the backend client at `url` for the life of the object, then restores the old
// value. Set it before starting threads that read the environment.
class ScopedBackendUrl {
  public:
    explicit ScopedBackendUrl(const std::string& url);
    ~ScopedBackendUrl();
    ScopedBackendUrl(const ScopedBackendUrl&) = delete;
    ScopedBackendUrl& operator=(const ScopedBackendUrl&) = delete;

  private:
    std::optional<std::string> previous_;
};

// A loopback port on which nothing listens (bound once, then closed).
unsigned short closed_port();

}  // namespace brindo::testkit
