/*
 * Checks the companion service over real sockets, from raw request text to the bytes of the reply,
 * the settings file and the lines on stderr. Most tests share one pattern: the fixture starts a
 * service on a free port, the test posts a body, polls until the job ends and compares whole JSON
 * strings, spacing included. Several tests swap the job function to control when and how a job
 * ends. The last test instead runs the built program as a child process on its fixed port, with
 * HOME and TMPDIR redirected.
 */
#include "companion/service.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <boost/asio.hpp>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "engine/jobs/clip_jobs.hpp"
#include "engine/jobs/job_common.hpp"
#include "engine/sys/process.hpp"
#include "tests/companion/service_fixture.hpp"
#include "tests/support/clips.hpp"

namespace brindo {
namespace {
using namespace brindo::testkit;

// Each test gets its own service, settings file and job function.
class Service : public ::testing::Test {
  protected:
    void SetUp() override {
        ServiceOptions options;
        // The lambda looks up `job` when a job runs, so a test can assign another runner after the
        // service has started, provided it does so before posting. It holds only `this`, so a test
        // that posts a job must wait for its end before the fixture goes away.
        options.run_job = [this](JobContext& context, const Json& body) {
            return job(context, body);
        };
        options.config_path = dir / "VimbalAI" / "config.json";
        // Short, so that a request that is never finished is dropped after a second and a half and
        // does not hold up the test that sends one.
        options.request_time_limit = std::chrono::milliseconds(1500);
        state = std::make_shared<ServiceState>(options);
        port = start_service(state);
    }

    std::string get_body(const std::string& target) { return http_get(port, target).body; }

    TempDir dir;
    JobRunner job = run_clip_job;
    std::shared_ptr<ServiceState> state;
    unsigned short port = 0;
};

// The rows also fix an order of checks: "{" sent to an unknown route gives 400 while "{}" gives
// 404, so the body is parsed before the target is looked up. A query string is ignored on GET
// /ping but makes POST /aplicar an unknown route.
TEST_F(Service, DispatchTable) {
    // The service under test listens on a port picked by the system, yet the requests name 8934:
    // the origin check compares with the program's fixed port, not with the one the connection
    // came in on.
    const std::string host = "Host: 127.0.0.1:8934\r\n";
    const struct {
        std::string request;
        int status;
        std::string body;
    } rows[] = {
        {"GET /ping HTTP/1.1\r\n" + host + "\r\n", 200,
         R"({"ok": true, "service": "talvora-brindo-companion"})"},
        {"GET /ping?x=1&y HTTP/1.1\r\n\r\n", 200,
         R"({"ok": true, "service": "talvora-brindo-companion"})"},
        {"GET http://127.0.0.1:8934/ping HTTP/1.1\r\n\r\n", 200,
         R"({"ok": true, "service": "talvora-brindo-companion"})"},
        {"GET /ping/ HTTP/1.1\r\n\r\n", 404, R"({"ok": false, "error": "ruta desconocida"})"},
        {"GET /estado HTTP/1.1\r\n\r\n", 404, R"({"ok": false, "error": "ruta desconocida"})"},
        {"GET /estado/ HTTP/1.1\r\n\r\n", 404, R"({"ok": false, "error": "job_id desconocido"})"},
        {"GET /resultado/abc HTTP/1.1\r\n\r\n", 404,
         R"({"ok": false, "error": "job_id desconocido"})"},
        {"GET /balance HTTP/1.1\r\n\r\n", 404, R"({"ok": false, "error": "ruta desconocida"})"},
        {"POST /nowhere HTTP/1.1\r\nContent-Length: 1\r\n\r\n{", 400,
         R"x({"ok": false, "error": "body invalido (JSON esperado)"})x"},
        {"POST /aplicar HTTP/1.1\r\nContent-Length: 3\r\n\r\nNaN", 400,
         R"x({"ok": false, "error": "body invalido (JSON esperado)"})x"},
        {"POST /nowhere HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", 404,
         R"({"ok": false, "error": "ruta desconocida"})"},
        {"POST /aplicar?x=1 HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}", 404,
         R"({"ok": false, "error": "ruta desconocida"})"},
        // Requests a browser makes on behalf of another site's page are refused.
        {"GET /activation-code HTTP/1.1\r\nHost: evil.example:8934\r\n\r\n", 403,
         R"({"ok": false, "error": "origen no permitido"})"},
        {"GET /ping HTTP/1.1\r\nOrigin: https://evil.example\r\n\r\n", 403,
         R"({"ok": false, "error": "origen no permitido"})"},
        {"GET /ping HTTP/1.1\r\nSec-Fetch-Site: cross-site\r\n\r\n", 403,
         R"({"ok": false, "error": "origen no permitido"})"},
        {"OPTIONS /aplicar HTTP/1.1\r\nHost: 1.2.3.4\r\n\r\n", 403,
         R"({"ok": false, "error": "origen no permitido"})"},
        {"POST /aplicar HTTP/1.1\r\nHost: localhost.evil.example\r\nContent-Length: 2\r\n\r\n{}",
         403, R"({"ok": false, "error": "origen no permitido"})"},
        // A page on another port of this machine is another site's page too.
        {"GET /ping HTTP/1.1\r\nHost: [::1]:8934\r\nOrigin: http://LOCALHOST:3000\r\n"
         "Sec-Fetch-Site: same-site\r\n\r\n",
         403, R"({"ok": false, "error": "origen no permitido"})"},
        {"GET /ping HTTP/1.1\r\nHost: [::1]:8934\r\nOrigin: http://LOCALHOST:8934\r\n"
         "Sec-Fetch-Site: same-origin\r\n\r\n",
         200, R"({"ok": true, "service": "talvora-brindo-companion"})"},
        {"GET /ping HTTP/1.1\r\nOrigin: null\r\n\r\n", 200,
         R"({"ok": true, "service": "talvora-brindo-companion"})"},
    };
    // Requests go out as raw text so that each row decides its own headers and Content-Length,
    // including leaving Host out.
    for (const auto& row : rows) {
        const RawResponse r = send_raw(port, row.request);
        EXPECT_EQ(r.status, row.status) << row.request;
        EXPECT_EQ(r.body, row.body) << row.request;
    }
}

TEST_F(Service, EnvelopeHasExactStatusLineAndHeaderOrder) {
    const RawResponse r = http_get(port, "/ping");
    EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
    // Fatal, because the checks below index into the list.
    ASSERT_EQ(r.headers.size(), 5u);
    EXPECT_EQ(r.headers[0].first, "Server");
    EXPECT_EQ(r.headers[1].first, "Date");
    // The date changes with each run, so only its form is matched, for example "Mon, 01 Jan 2024
    // 00:00:00 GMT".
    EXPECT_TRUE(std::regex_match(r.headers[1].second,
                                 std::regex(R"(\w{3}, \d{2} \w{3} \d{4} \d{2}:\d{2}:\d{2} GMT)")));
    EXPECT_EQ(r.headers[2],
              (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
    // The length covers the exact ping body with its spaces: 24 characters up to the value, 26 for
    // the quoted service name and 1 for the closing brace.
    EXPECT_EQ(r.headers[3], (std::pair<std::string, std::string>{"Content-Length", "51"}));
    EXPECT_EQ(r.headers[4],
              (std::pair<std::string, std::string>{"Access-Control-Allow-Origin", "*"}));
}

TEST_F(Service, PreflightAndUnsupportedMethods) {
    const RawResponse options = send_raw(port, "OPTIONS /whatever HTTP/1.1\r\n\r\n");
    EXPECT_EQ(options.status_line, "HTTP/1.0 204 No Content");
    ASSERT_EQ(options.headers.size(), 5u);
    EXPECT_EQ(options.headers[2].first, "Access-Control-Allow-Origin");
    EXPECT_EQ(options.headers[3], (std::pair<std::string, std::string>{
                                      "Access-Control-Allow-Methods", "GET, POST, OPTIONS"}));
    EXPECT_EQ(options.headers[4], (std::pair<std::string, std::string>{
                                      "Access-Control-Allow-Headers", "Content-Type"}));
    EXPECT_EQ(options.body, "");

    // A method the service does not support gets 501 even on a route that exists, and without the
    // cross-origin header that the ping reply carries.
    for (const char* method : {"HEAD", "PUT", "DELETE"}) {
        const RawResponse r = send_raw(port, std::string(method) + " /ping HTTP/1.1\r\n\r\n");
        EXPECT_EQ(r.status, 501) << method;
        EXPECT_FALSE(r.header("Access-Control-Allow-Origin")) << method;
    }
}

TEST_F(Service, JobLifecycleFromRunningToDone) {
    // The job blocks on this promise, so "running" can be observed without a race against a job
    // that ends at once. If a failed assertion leaves the test early, destroying the promise also
    // ends the wait.
    std::promise<void> release;
    // A shared future can be copied, which keeps the lambda that captures it copyable; a plain
    // std::future would make it move-only.
    std::shared_future<void> released = release.get_future().share();
    job = [released](JobContext&, const Json& body) {
        released.wait();
        Json result = Json::object();
        result["echo"] = body;
        return result;
    };
    const RawResponse accepted = http_post(port, "/aplicar", R"({"x": 1.5})");
    ASSERT_EQ(accepted.status, 202);
    const Json answer = Json::parse(accepted.body);
    const std::string id = answer.at("job_id");
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}")));
    EXPECT_EQ(accepted.body, R"({"ok": true, "job_id": ")" + id + "\"}");

    EXPECT_EQ(get_body("/estado/" + id), R"({"ok": true, "status": "running"})");
    EXPECT_EQ(get_body("/resultado/" + id), R"({"ok": true, "status": "running"})");
    // Ids are issued in lower-case hex and looked up as written, so the same id in capitals is
    // unknown.
    std::string upper = id;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(c));
    EXPECT_EQ(http_get(port, "/estado/" + upper).status, 404);

    release.set_value();
    // `dump()` writes compact JSON without spaces, while the service puts a space after each colon
    // and comma; hence two spellings of the same result.
    EXPECT_EQ(wait_for_job(port, id).dump(),
              R"({"ok":true,"status":"done","result":{"echo":{"x":1.5}}})");
    const std::string done = R"({"ok": true, "status": "done", "result": {"echo": {"x": 1.5}}})";
    EXPECT_EQ(get_body("/resultado/" + id), done);
    // The id is taken from the last segment of the path, after the query is cut off, so the extra
    // segment changes nothing.
    EXPECT_EQ(get_body("/estado/extra/" + id + "?t=1"), done);
}

TEST_F(Service, JobFailuresHaveTwoShapes) {
    // The return type is spelled out because each path throws: with no return statement it would
    // be deduced as void.
    job = [](JobContext&, const Json& body) -> Json {
        if (body.at("kind") == "user")
            throw ApplyError("No se encontr\xc3\xb3 ning\xc3\xban momento");
        // The second line is there to show that "error" keeps only the first line of the message,
        // while "traceback" holds all of it together with the exception type and the job id.
        throw std::runtime_error("disk full\nsecond line");
    };
    const std::string user =
        Json::parse(http_post(port, "/aplicar", R"({"kind": "user"})").body)["job_id"];
    const std::string other =
        Json::parse(http_post(port, "/aplicar", R"({"kind": "other"})").body)["job_id"];
    wait_for_job(port, user);
    EXPECT_EQ(
        get_body("/estado/" + user),
        R"({"ok": true, "status": "error", "error": "No se encontr\u00f3 ning\u00fan momento"})");
    const Json failed = wait_for_job(port, other);
    EXPECT_EQ(failed.at("error"), "disk full");
    const std::string trace = failed.at("traceback");
    EXPECT_NE(trace.find("job " + other), std::string::npos) << trace;
    EXPECT_NE(trace.find("std::runtime_error: disk full\nsecond line"), std::string::npos) << trace;
}

TEST_F(Service, UselessBodiesAreAcceptedAndEndInError) {
    // No body and no Content-Length: an empty object; the job names the first missing field.
    const RawResponse empty = send_raw(port, "POST /aplicar HTTP/1.0\r\n\r\n");
    ASSERT_EQ(empty.status, 202);
    const Json missing = wait_for_job(port, Json::parse(empty.body)["job_id"]);
    EXPECT_EQ(missing.at("status"), "error");
    EXPECT_EQ(missing.at("error"), "'clip_file_path'");
    EXPECT_TRUE(missing.contains("traceback"));

    // An array is valid JSON, so the route accepts it with 202 and the failure shows up only in
    // the job's record. /activation-code is stricter and drops the connection when the body is not
    // an object.
    const RawResponse array = http_post(port, "/aplicar", "[1, 2]");
    ASSERT_EQ(array.status, 202);
    const Json failed = wait_for_job(port, Json::parse(array.body)["job_id"]);
    EXPECT_EQ(failed.at("status"), "error");
    EXPECT_TRUE(failed.contains("traceback"));
}

TEST_F(Service, BrokenRequestsAreClosedUnansweredAndServingGoesOn) {
    ::testing::internal::CaptureStderr();
    // The time limit closes a connection before its failure line is written, on the I/O thread
    // that serves every later connection: the line is in before that thread has served the
    // next request. On a busy machine any request may run into the limit, so an answered
    // request ends the capture.
    const char* broken[] = {
        "GET /ping HTTP/1.1\r\nHost: 127.0.0.1",  // never finished: the time limit ends it
        "POST /aplicar HTTP/1.1\r\nContent-Length: abc\r\n\r\n{}",
        "POST /aplicar HTTP/1.1\r\nContent-Length: -2\r\n\r\n{}",
        "POST /aplicar HTTP/1.1\r\nContent-Length: 20000000\r\n\r\n{}",   // beyond 16 MiB
        "POST /aplicar HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n{}",    // beyond 1 MiB
        "POST /activation-code HTTP/1.1\r\nContent-Length: 2\r\n\r\n[]",  // not an object
    };
    // The requests go one after another, and the first uses up the whole time limit. 20000000 lies
    // beyond 16 MiB (16777216), and 1048577 is a single byte over 1 MiB.
    for (const char* request : broken)
        EXPECT_FALSE(send_raw(port, request).answered) << request;
    EXPECT_EQ(http_get(port, "/ping").status, 200);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    // One line for each of the six broken requests; the answered ping adds none.
    EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 6) << errors;
}

// Copying, writing or freeing a deeply nested value recurses: past 64 levels a body is
// refused while it is parsed, like one that is not JSON at all.
TEST_F(Service, DeeplyNestedBodiesAreRefusedLikeInvalidJson) {
    // Wraps `inner` in `depth` pairs of brackets: nested(2, "1") gives "[[1]]". With an empty
    // `inner` the innermost array is empty, and it still counts as a level, which puts the edge
    // between 64 and 65.
    const auto nested = [](int depth, const std::string& inner) {
        return std::string(static_cast<std::size_t>(depth), '[') + inner +
               std::string(static_cast<std::size_t>(depth), ']');
    };
    const std::string bad = R"j({"ok": false, "error": "body invalido (JSON esperado)"})j";
    const struct {
        std::string target, body;
        int status;
    } rows[] = {
        {"/aplicar", nested(64, ""), 202},
        {"/aplicar", nested(65, ""), 400},
        {"/aplicar", nested(20000, ""), 400},
        {"/aplicar", R"({"clip_file_path": )" + nested(20000, "1") + "}", 400},
        {"/activation-code", R"({"code": )" + nested(20000, "\"x\"") + "}", 400},
    };
    for (const auto& row : rows) {
        const RawResponse r = http_post(port, row.target, row.body);
        // Shows the size on failure, since some of these bodies are over 40000 characters long.
        EXPECT_EQ(r.status, row.status) << row.body.size();
        if (row.status == 400) {
            EXPECT_EQ(r.body, bad);
        } else {
            // The accepted body still starts a job, which must end before the fixture it points to
            // is destroyed.
            wait_for_job(port, Json::parse(r.body)["job_id"]);
        }
    }
    // The refused activation code must leave no trace: not even an empty settings file is created.
    EXPECT_FALSE(std::filesystem::exists(dir / "VimbalAI" / "config.json"));
    EXPECT_EQ(http_get(port, "/ping").status, 200);
}

// A settings file nested too deeply is as unusable as a corrupt one.
TEST_F(Service, TooDeepSettingsFileReadsAsEmptyAndIsRewritten) {
    const auto config = dir / "VimbalAI" / "config.json";
    std::filesystem::create_directories(config.parent_path());
    // The file is well-formed apart from its depth. The temporary stream is closed at the end of
    // the statement, so the text is on disk before the service is asked for it.
    std::ofstream(config) << R"({"activationCode": "A", "x": )" << std::string(20000, '[')
                          << std::string(20000, ']') << "}";
    // The code "A" stands before the deep value but is not returned: one value beyond the limit
    // makes the whole file unusable.
    EXPECT_EQ(get_body("/activation-code"), R"({"ok": true, "code": ""})");
    EXPECT_EQ(http_post(port, "/activation-code", R"({"code": "B"})").body, R"({"ok": true})");
    // The rewrite starts from an empty object, so "x" is gone and only the new code remains.
    std::ifstream rewritten(config);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(rewritten), {}),
              "{\n  \"activationCode\": \"B\"\n}");
}

// With two Host or two Origin headers it is unclear which one a check judged.
TEST_F(Service, DoubledHostOrOriginIsRefused) {
    const std::string forbidden = R"({"ok": false, "error": "origen no permitido"})";
    const struct {
        std::string headers;
        int status;
    } rows[] = {
        {"Host: 127.0.0.1:8934\r\n", 200},
        {"Host: 127.0.0.1:8934\r\nHost: evil.example\r\n", 403},
        {"Host: 127.0.0.1:8934\r\nhost: 127.0.0.1:8934\r\n", 403},
        {"Origin: http://localhost:8934\r\n", 200},
        {"Origin: http://localhost:8934\r\nOrigin: http://evil.example\r\n", 403},
        {"Origin: http://localhost:8934\r\nOrigin: http://localhost:8934\r\n", 403},
    };
    // Two identical values are refused as well, and "host" counts as Host: what matters is how
    // often a header occurs, not whether its values differ.
    for (const auto& row : rows) {
        const RawResponse r = send_raw(port, "GET /ping HTTP/1.1\r\n" + row.headers + "\r\n");
        EXPECT_EQ(r.status, row.status) << row.headers;
        if (row.status == 403) {
            EXPECT_EQ(r.body, forbidden);
        }
    }
}

// Idle connections beyond the descriptor limit make accepting fail for a while; the service
// must wait and go on, never leave its serving loop.
TEST_F(Service, RunningOutOfDescriptorsNeverEndsServing) {
    namespace asio = boost::asio;
    // The limit applies to the whole process, so it is saved here and has to be put back before
    // the test ends, or later tests would run short of descriptors.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    std::size_t open_now = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++open_now;
    rlimit tight = saved;
    // Leaves room for about 100 more descriptors. An accepted connection takes two of them, one at
    // each end, because client and server live in this process. Only the soft limit changes, as it
    // can be raised again without privileges while the hard limit stays.
    tight.rlim_cur = open_now + 100;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    {
        asio::io_context ioc;
        std::vector<asio::ip::tcp::socket> idle;
        boost::system::error_code ec;
        // The cap of 1000 ends the loop even if the limit does not take effect; normally `open` or
        // `connect` fails long before that and sets `ec`.
        while (!ec && idle.size() < 1000) {
            asio::ip::tcp::socket socket(ioc);
            socket.open(asio::ip::tcp::v4(), ec);
            if (!ec) socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
            if (!ec) idle.push_back(std::move(socket));
        }
        // Client and server share the limit: running out on this side means accepting on the
        // other side failed too.
        EXPECT_TRUE(ec) << "the descriptor limit was never reached";
        // A non-fatal check, like the one before it: returning from here would skip restoring the
        // limit.
        EXPECT_GT(idle.size(), 10u);
        // Keeps the sockets open for a while so that the service has to live through failing
        // accepts. They close at the end of this block, which frees the descriptors for the ping
        // below.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(http_get(port, "/ping").status, 200);
}

TEST_F(Service, ActivationCodeRoundTripKeepsForeignKeys) {
    const auto config = dir / "VimbalAI" / "config.json";
    EXPECT_EQ(get_body("/activation-code"), R"({"ok": true, "code": ""})");
    EXPECT_EQ(http_post(port, "/activation-code", R"({"code": "TB-\u00f1-1"})").body,
              R"({"ok": true})");
    std::ifstream first(config);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(first), {}),
              "{\n  \"activationCode\": \"TB-\\u00f1-1\"\n}");
    EXPECT_EQ(get_body("/activation-code"), R"({"ok": true, "code": "TB-\u00f1-1"})");

    // A code that is not a string is handed back as it stands, here the number 7.
    std::ofstream(config)
        << R"({"language": "en", "resolveOnly": {"n": 1.50}, "activationCode": 7})";
    EXPECT_EQ(get_body("/activation-code"), R"({"ok": true, "code": 7})");
    // A null code is stored as an empty string. The other keys keep their order and values, though
    // the file is written anew: 1.50 becomes 1.5 and the layout is indented.
    http_post(port, "/activation-code", R"({"code": null})");
    std::ifstream second(config);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(second), {}),
              "{\n  \"language\": \"en\",\n  \"resolveOnly\": {\n    \"n\": 1.5\n  },\n"
              "  \"activationCode\": \"\"\n}");
    EXPECT_EQ(get_body("/activation-code"), R"({"ok": true, "code": ""})");

    // An unreadable file counts as empty, and the next write replaces it whole.
    std::ofstream(config) << "{corrupt";
    EXPECT_EQ(get_body("/activation-code"), R"({"ok": true, "code": ""})");
    // An empty body is taken as an empty object, and a missing code is stored as an empty string
    // just like null.
    http_post(port, "/activation-code", "");
    std::ifstream third(config);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(third), {}),
              "{\n  \"activationCode\": \"\"\n}");
}

TEST_F(Service, ServingWritesNothingPerRequest) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // One request for each kind of reply: success, unknown route, bad body, preflight and
    // unsupported method. The service runs in this process, so the capture sees what its thread
    // writes.
    http_get(port, "/ping");
    http_get(port, "/nope");
    http_post(port, "/aplicar", "{bad");
    send_raw(port, "OPTIONS / HTTP/1.1\r\n\r\n");
    send_raw(port, "HEAD / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// With "registrar_cabeceras" on, each request gets one line with its method, target and the
// headers that tell where it comes from, and no other header (cookies, the body's type).
TEST_F(Service, HeaderLoggingWritesOneLinePerRequestWhenTurnedOn) {
    // The service is already running when the setting is written, so it must take effect without a
    // restart. The folder has to be made first because the fixture only names the path.
    std::filesystem::create_directories(state->options.config_path.parent_path());
    std::ofstream(state->options.config_path) << R"({"registrar_cabeceras": true})";
    ::testing::internal::CaptureStderr();
    // The quotes inside User-Agent show that logged values are escaped, and the cookie must not
    // appear in the line. A request marked "cross-site" is refused, yet it is logged too.
    send_raw(port,
             "GET /ping?x=1 HTTP/1.1\r\nHost: 127.0.0.1:8934\r\nOrigin: null\r\n"
             "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n"
             "User-Agent: Prueba \"UXP\"/1.0\r\nCookie: secreto\r\n\r\n");
    // Sends none of the logged headers, so each is shown as a bare dash, which differs from the
    // quoted text of a header that is present.
    http_post(port, "/cancelar/nadie", "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Talvora Brindo: request GET \"/ping?x=1\" Origin=\"null\" "
              "Sec-Fetch-Site=\"cross-site\" Sec-Fetch-Mode=\"cors\" Sec-Fetch-Dest=\"empty\" "
              "User-Agent=\"Prueba \\\"UXP\\\"/1.0\"\n"
              "Talvora Brindo: request POST \"/cancelar/nadie\" Origin=- Sec-Fetch-Site=- "
              "Sec-Fetch-Mode=- Sec-Fetch-Dest=- User-Agent=-\n");
}

TEST_F(Service, SpeedUpJobEndToEnd) {
    TempDir media;
    // The clip is longer than the range used below, and the space in its name must survive into
    // the name of the output.
    const auto clip = make_test_clip(media.path(), 4.0, 30, "my clip.mp4");
    Json body = Json::object();
    body["hyperlapse_only"] = true;
    body["clip_file_path"] = clip.string();
    body["source_start_frame"] = 0;
    // Frames 0 to 90 at 30 fps are 3 s of source; at speed 3 that leaves 1 s, or 30 frames.
    // Speeding up the whole 4 s clip would give about 1.33 s, well outside the tolerance.
    body["source_end_frame"] = 90;
    body["source_fps"] = 30;
    body["hyperlapse_speed"] = 3;
    const RawResponse accepted = http_post(port, "/aplicar", to_json_line(body));
    const Json done = wait_for_job(port, Json::parse(accepted.body)["job_id"]);
    ASSERT_EQ(done.at("status"), "done") << done.dump();
    const Json& result = done.at("result");
    EXPECT_EQ(result.at("ramps"), Json::array());
    EXPECT_EQ(result.at("fast_segments"), Json::array());
    const std::filesystem::path out = result.at("render_path").get<std::string>();
    EXPECT_EQ(out.parent_path(), RENDERS_DIR());
    // `rfind` with position 0 matches only at the start, so this tests the prefix and leaves the
    // rest of the name open.
    EXPECT_EQ(out.filename().string().rfind("vimbal_hyperlapse_my clip_", 0), 0u);
    const ProbeInfo info = probe(out);
    // The tolerance is about two frames at 30 fps.
    EXPECT_NEAR(info.duration, 1.0, 0.07);
    ASSERT_NE(info.video(), nullptr);
    EXPECT_EQ(info.video()->avg_frame_rate, "30/1");
    EXPECT_NEAR(info.video()->frames, 30, 1);
    EXPECT_FALSE(info.has_audio());
}

// The real program: its start line, Ctrl+C, and a clear failure when the port is taken.
TEST(CompanionProgram, StartLineInterruptAndPortInUse) {
    namespace asio = boost::asio;
    asio::io_context ioc;
    asio::ip::tcp::acceptor holder(ioc);
    boost::system::error_code ec;
    holder.open(asio::ip::tcp::v4());
    // As the program binds: connections of an earlier run in TIME_WAIT don't count, or the
    // program would get the port the test thinks is taken.
    holder.set_option(asio::socket_base::reuse_address(true));
    holder.bind({asio::ip::make_address("127.0.0.1"), PORT}, ec);
    // If the bind fails, another program has the port. The check for a taken port works either
    // way, but the normal run further down needs the port free.
    const bool we_hold_it = !ec;
    // On Linux, sockets that all set the reuse option may bind the same port as long as none of
    // them listens, so the bind alone would not keep the program out.
    if (we_hold_it) holder.listen();

    // The program's start removes what crashed runs left in its temporary and renders
    // folders; private ones keep it away from the files of tests running beside this one.
    const TempDir home, tmp;
    // Copied into strings before the calls to setenv, which may invalidate the pointers that
    // getenv returned.
    const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    const std::string old_tmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    setenv("HOME", home.path().c_str(), 1);
    setenv("TMPDIR", tmp.path().c_str(), 1);
    // Restores the environment in a destructor, so that it also happens when the test returns
    // early through GTEST_SKIP. Declared after the two folders, it runs before they are removed.
    // An empty `tmp` means that TMPDIR was not set.
    struct Restore {
        std::string home, tmp;
        ~Restore() {
            setenv("HOME", home.c_str(), 1);
            tmp.empty() ? unsetenv("TMPDIR") : setenv("TMPDIR", tmp.c_str(), 1);
        }
    } restore{old_home, old_tmp};

    // Bounded: a program that got the port after all would serve forever.
    const ProcessResult busy = run_process({"timeout", "-s", "KILL", "60", COMPANION_EXE});
    // A program killed by the timeout would give a non-zero status as well; the empty stdout and
    // the address named on stderr show that it gave up because of the port.
    EXPECT_NE(busy.exit_status, 0);
    EXPECT_EQ(busy.out, "");
    EXPECT_NE(busy.err.find("127.0.0.1:8934"), std::string::npos) << busy.err;

    if (!we_hold_it) GTEST_SKIP() << "port 8934 is taken by another program";
    // The port has to be released before the next run, which must be able to bind it.
    holder.close();
    // Sends SIGINT after 2 s, as Ctrl+C would. With --preserve-status, `timeout` passes on the
    // program's own status instead of its usual 124, so 0 means that the program handled the
    // interrupt and ended normally.
    const ProcessResult run =
        run_process({"timeout", "--preserve-status", "-s", "INT", "2", COMPANION_EXE});
    EXPECT_EQ(run.exit_status, 0);
    // The whole of stdout is compared, so neither the start nor the interrupt may print anything
    // beyond this line.
    EXPECT_EQ(run.out, "Talvora Brindo -- app companera escuchando en http://127.0.0.1:8934\n");
    EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace brindo
