#include "companion/routing.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/clips.hpp"

namespace brindo {
namespace {
using testkit::TempDir;

const std::string PING = R"({"ok": true, "service": "talvora-brindo-companion"})";
const std::string FORBIDDEN = R"({"ok": false, "error": "origen no permitido"})";

// The router alone, with a settings file of its own and jobs that end at once.
class Routing : public ::testing::Test {
  protected:
    void SetUp() override {
        ServiceOptions options;
        options.run_job = [](JobContext&, const Json&) { return Json::object(); };
        options.config_path = dir / "VimbalAI" / "config.json";
        state = std::make_shared<ServiceState>(options);
    }

    HttpReply route(const std::string& method, const std::string& target, Headers headers = {},
                    const std::string& body = "") {
        return route_request({method, target, std::move(headers), body}, state);
    }

    std::size_t job_count() {
        std::lock_guard lock(state->jobs->_jobs_lock);
        return state->jobs->_jobs.size();
    }

    TempDir dir;
    std::shared_ptr<ServiceState> state;
};

// Who may call: programs that send no browser headers, and the companion's own pages
// (Origin http://<loopback>:8934, Sec-Fetch-Site "same-origin"). Pages of other sites and of
// other ports of this machine are refused, whatever route they ask for.
TEST_F(Routing, OnlyTheCompanionsOwnPagesAndNonBrowsersPass) {
    const struct {
        Headers headers;
        bool allowed;
    } rows[] = {
        // Clients that are not browsers: the panel's runtime, curl, scripts.
        {{}, true},
        {{{"Host", "127.0.0.1:8934"}}, true},
        {{{"Host", "localhost:8934"}}, true},
        {{{"Host", "[::1]:8934"}}, true},
        {{{"Host", "127.0.0.1"}}, true},
        // The companion's own pages, with each spelling of the loopback host.
        {{{"Origin", "http://127.0.0.1:8934"}}, true},
        {{{"Origin", "http://localhost:8934"}}, true},
        {{{"Origin", "http://[::1]:8934"}}, true},
        {{{"Host", "127.0.0.1:8934"},
          {"Origin", "http://127.0.0.1:8934"},
          {"Sec-Fetch-Site", "same-origin"}},
         true},
        {{{"Origin", "HTTP://LocalHost:8934"}, {"sec-fetch-site", "Same-Origin"}}, true},
        {{{"origin", "http://[::1]:8934"}}, true},
        // What the user typed into the address bar.
        {{{"Sec-Fetch-Site", "none"}}, true},
        {{{"Sec-Fetch-Site", "NONE"}}, true},
        // Other ports of this machine: a local web app, a dev server.
        {{{"Origin", "http://127.0.0.1:8000"}}, false},
        {{{"Origin", "http://localhost:3000"}, {"Sec-Fetch-Site", "same-site"}}, false},
        {{{"Host", "[::1]:8934"},
          {"Origin", "http://LOCALHOST:3000"},
          {"Sec-Fetch-Site", "same-site"}},
         false},
        {{{"Origin", "http://[::1]:5173"}}, false},
        {{{"Origin", "http://127.0.0.1"}}, false},
        {{{"Origin", "http://localhost:80"}}, false},
        {{{"Origin", "http://127.0.0.1:18934"}}, false},
        {{{"Origin", "http://127.0.0.1:89340"}}, false},
        {{{"Origin", "http://127.0.0.1:08934"}}, false},
        // Another scheme, or an origin no browser writes for our pages.
        {{{"Origin", "https://127.0.0.1:8934"}}, false},
        {{{"Origin", "HTTPS://localhost:8934"}}, false},
        {{{"Origin", "http://127.0.0.1:8934/"}}, false},
        {{{"Origin", "http://user@127.0.0.1:8934"}}, false},
        {{{"Origin", "http://127.0.0.1:8934:8934"}}, false},
        {{{"Origin", "http:127.0.0.1:8934"}}, false},
        {{{"Origin", "http://"}}, false},
        // Other hosts.
        {{{"Origin", "http://127.0.0.2:8934"}}, false},
        {{{"Origin", "http://evil.example:8934"}}, false},
        {{{"Origin", "http://localhost.evil.example:8934"}}, false},
        {{{"Origin", "http://127.0.0.1.evil.example:8934"}}, false},
        {{{"Origin", "https://evil.example"}}, false},
        {{{"Host", "evil.example:8934"}}, false},
        {{{"Host", "localhost.evil.example"}}, false},
        {{{"Host", "1.2.3.4"}, {"Origin", "http://127.0.0.1:8934"}}, false},
        // Sec-Fetch-Site: only "same-origin" and "none" pass, even with our own origin.
        {{{"Sec-Fetch-Site", "same-site"}}, false},
        {{{"Sec-Fetch-Site", "cross-site"}}, false},
        {{{"sec-fetch-site", "Cross-Site"}}, false},
        {{{"Sec-Fetch-Site", "somewhere"}}, false},
        {{{"Origin", "http://127.0.0.1:8934"}, {"Sec-Fetch-Site", "same-site"}}, false},
        {{{"Origin", "http://127.0.0.1:3000"}, {"Sec-Fetch-Site", "same-origin"}}, false},
        // Opaque origins are judged by Sec-Fetch-Site: a file:// page sends "cross-site".
        {{{"Origin", "null"}}, true},
        {{{"Origin", "null"}, {"Sec-Fetch-Site", "cross-site"}}, false},
        // Two of one header: which one would a check judge?
        {{{"Host", "127.0.0.1:8934"}, {"host", "127.0.0.1:8934"}}, false},
        {{{"Origin", "http://127.0.0.1:8934"}, {"Origin", "http://127.0.0.1:8934"}}, false},
        {{{"Origin", "http://127.0.0.1:8934"}, {"origin", "http://evil.example"}}, false},
        {{{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Site", "same-origin"}}, false},
        {{{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Site", "cross-site"}}, false},
    };
    for (const auto& row : rows) {
        std::string shown;
        for (const auto& [name, value] : row.headers)
            shown += name + ": " + value + "; ";
        const HttpReply reply = route("GET", "/ping", row.headers);
        EXPECT_EQ(reply.status, row.allowed ? 200 : 403) << shown;
        EXPECT_EQ(reply.body, row.allowed ? PING : FORBIDDEN) << shown;
    }
}

// A page on another port is refused before any route runs: no preflight, no Turbo code, no
// job started, polled or cancelled. The same requests from the companion's own page pass.
TEST_F(Routing, APageOnAnotherPortReachesNoRoute) {
    const Headers other_port = {{"Host", "127.0.0.1:8934"},
                                {"Origin", "http://127.0.0.1:8000"},
                                {"Sec-Fetch-Site", "same-site"}};
    const Headers own_page = {{"Host", "127.0.0.1:8934"},
                              {"Origin", "http://127.0.0.1:8934"},
                              {"Sec-Fetch-Site", "same-origin"}};
    const struct {
        std::string method, target, body;
        int own_page_status;
    } rows[] = {
        {"OPTIONS", "/aplicar", "", 204},
        {"GET", "/activation-code", "", 200},
        {"POST", "/activation-code", R"({"code": "X"})", 200},
        {"POST", "/aplicar", "{}", 202},
        {"GET", "/estado/abc", "", 404},
        {"GET", "/progreso/abc", "", 404},
        {"POST", "/cancelar/abc", "", 404},
        {"POST", "/nowhere", "{", 400},
    };
    for (const auto& row : rows) {
        const HttpReply refused = route(row.method, row.target, other_port, row.body);
        EXPECT_EQ(refused.status, 403) << row.method << " " << row.target;
        EXPECT_EQ(refused.body, FORBIDDEN) << row.method << " " << row.target;
    }
    EXPECT_EQ(job_count(), 0u);
    for (const auto& row : rows) {
        EXPECT_EQ(route(row.method, row.target, own_page, row.body).status, row.own_page_status)
            << row.method << " " << row.target;
    }
    EXPECT_EQ(job_count(), 1u);
}

// Where each request lands: paths compared as they came, the body parsed before the target.
TEST_F(Routing, DispatchOrder) {
    const std::string unknown_route = R"({"ok": false, "error": "ruta desconocida"})";
    const std::string unknown_job = R"({"ok": false, "error": "job_id desconocido"})";
    const std::string bad_body = R"x({"ok": false, "error": "body invalido (JSON esperado)"})x";
    const struct {
        std::string method, target, body;
        int status;
        std::string answer;
    } rows[] = {
        {"GET", "/ping", "", 200, PING},
        {"GET", "/ping?x=1&y", "", 200, PING},
        {"GET", "/ping#frag", "", 200, PING},
        {"GET", "http://127.0.0.1:8934/ping?x", "", 200, PING},
        {"GET", "/ping/", "", 404, unknown_route},
        {"GET", "/PING", "", 404, unknown_route},
        {"GET", "/estado", "", 404, unknown_route},
        {"GET", "/estado/", "", 404, unknown_job},
        {"GET", "/resultado/abc", "", 404, unknown_job},
        {"GET", "/progreso/", "", 404, unknown_job},
        {"GET", "/balance", "", 404, unknown_route},
        {"POST", "/nowhere", "{", 400, bad_body},
        {"POST", "/aplicar", "NaN", 400, bad_body},
        {"POST", "/nowhere", "{}", 404, unknown_route},
        {"POST", "/aplicar?x=1", "{}", 404, unknown_route},
        {"POST", "/cancelar/abc", "", 404, unknown_job},
    };
    for (const auto& row : rows) {
        const HttpReply reply = route(row.method, row.target, {}, row.body);
        EXPECT_EQ(reply.status, row.status) << row.method << " " << row.target;
        EXPECT_EQ(reply.body, row.answer) << row.method << " " << row.target;
    }
    EXPECT_EQ(job_count(), 0u);

    const HttpReply preflight = route("OPTIONS", "/anything");
    EXPECT_EQ(preflight.status, 204);
    EXPECT_EQ(preflight.body, "");
    EXPECT_EQ(route("HEAD", "/ping").status, 501);
}

// Regression: a code whose stored form passed a mebibyte was written, and the file was then
// too large for anyone to read back.
TEST_F(Routing, ACodeTooLargeToStoreIsRefusedAndNothingIsWritten) {
    ASSERT_EQ(route("POST", "/activation-code", {}, R"({"code": "ABC"})").status, 200);
    const auto config = dir / "VimbalAI" / "config.json";
    std::ifstream before_in(config, std::ios::binary);
    const std::string before(std::istreambuf_iterator<char>(before_in), {});
    // Each accented letter is written as a six-character escape.
    std::string accents;
    for (int i = 0; i < 200'000; ++i)
        accents += "\xc3\xa9";
    const HttpReply refused =
        route("POST", "/activation-code", {}, R"({"code": ")" + accents + R"("})");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body,
              R"({"ok": false, "error": "El codigo es demasiado largo para guardarlo -- revisa )"
              R"(que pegaste solo el codigo Turbo"})");
    std::ifstream after_in(config, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(after_in), {}), before);
    EXPECT_EQ(route("GET", "/activation-code").body, R"({"ok": true, "code": "ABC"})");
}

// The panel is served from the program: its own files only, never kept by the browser, and
// nothing else (no listing, no path walking, no other method).
TEST_F(Routing, ThePanelIsServedFromTheProgramAndNothingElse) {
    const HttpReply home = route("GET", "/");
    EXPECT_EQ(home.status, 302);
    EXPECT_EQ(home.headers, (Headers{{"Location", "/panel/index.html"},
                                     {"Cache-Control", "no-store"},
                                     {"Content-Length", "0"}}));
    const struct {
        const char* target;
        const char* file;
        const char* type;
    } served[] = {
        {"/panel/index.html", "index.html", "text/html; charset=utf-8"},
        {"/panel/index.html?x=1", "index.html", "text/html; charset=utf-8"},
        {"/panel/panel.css", "panel.css", "text/css; charset=utf-8"},
        {"/panel/panel.js", "panel.js", "text/javascript; charset=utf-8"},
        {"/panel/host_browser.js", "host_browser.js", "text/javascript; charset=utf-8"},
        {"/panel/manifest.json", "manifest.json", "application/json"},
    };
    for (const auto& row : served) {
        SCOPED_TRACE(row.target);
        const HttpReply page = route("GET", row.target);
        ASSERT_EQ(page.status, 200);
        std::ifstream in(std::filesystem::path(PANEL_SOURCE_DIR) / row.file, std::ios::binary);
        const std::string file(std::istreambuf_iterator<char>(in), {});
        EXPECT_EQ(page.body, file);
        EXPECT_EQ(page.headers, (Headers{{"Content-Type", row.type},
                                         {"Content-Length", std::to_string(file.size())},
                                         {"Cache-Control", "no-store"}}));
    }
    for (const char* target :
         {"/panel/", "/panel", "/panel/../companion/routing.cpp", "/panel/..%2Fmanifest.json",
          "/panel//index.html", "/panel/INDEX.html", "/panel/index.html/", "/panel/nope.js",
          "/index.html", "/panel/./index.html"}) {
        SCOPED_TRACE(target);
        const HttpReply refused = route("GET", target);
        EXPECT_EQ(refused.status, 404);
        EXPECT_EQ(refused.body, R"({"ok": false, "error": "ruta desconocida"})");
    }
    EXPECT_EQ(route("POST", "/panel/index.html").status, 404);
    // A page of another origin gets nothing of it either.
    EXPECT_EQ(route("GET", "/panel/index.html", {{"Origin", "http://127.0.0.1:3000"}}).status, 403);
}

}  // namespace
}  // namespace brindo
