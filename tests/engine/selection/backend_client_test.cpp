/*
 * Drives the client for the model and balance endpoints against a fake server, checking the exact
 * bytes sent and how replies and failures come back. create_message posts one JSON body and
 * returns blocks, stop reason and credits, or throws BackendError. get_balance is more lenient: an
 * empty code, a refused connection, a rejection or an HTTP error gives an empty result, but a
 * stalled or non-JSON reply throws. Both use the address that ScopedBackendUrl sets, so that
 * object has to live through the call.
 */
#include "engine/selection/backend_client.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <thread>

#include "tests/support/fake_backend.hpp"

namespace brindo {
namespace {
using namespace brindo::testkit;
using namespace std::chrono_literals;

// Not a real code, but treated like one: compared, never printed.
const std::string CODE = "TURBO-1234";

// Sets role before content, the order in which the exact body comparison expects them.
Json user_messages(const std::string& content) {
    Json message = Json::object();
    message["role"] = "user";
    message["content"] = content;
    return Json::array({message});
}

// Sends a minimal request for tests that look only at the outcome. The time limit is a parameter
// so that a test with a silent server need not wait for the full default.
ModelReply send_default(std::chrono::seconds timeout = REQUEST_TIMEOUT_SECONDS) {
    return create_message(CODE, "claude-sonnet-5", 1024, "Sistema", user_messages("{}"),
                          std::nullopt, std::nullopt, timeout);
}

// The message of the BackendError `call` throws; fails the test when it throws nothing.
template <class Call>
std::string backend_error_of(Call call) {
    // Only BackendError is caught; an exception of another type leaves the helper and fails the
    // test on its own.
    try {
        call();
    } catch (const BackendError& e) {
        return e.what();
    }
    ADD_FAILURE() << "no BackendError";
    return "";
}

TEST(BackendClient, RequestBodyIsExactAsciiJson) {
    FakeBackend backend;
    ScopedBackendUrl url(backend.base_url());
    Json tools = Json::parse(R"([{"name": "t", "input_schema": {"type": "object"}}])");
    Json choice = Json::parse(R"({"type": "tool", "name": "t"})");
    const std::string code = "c\u00f3digo \U0001F3AC";
    create_message(code, "claude-sonnet-5", 1024, "S\xC3\xA9 breve",
                   user_messages("{\"a\": 1, \"\xC3\xB1\": 2.5}"), tools, choice);
    // Leaves out both optional arguments; the body must still carry tools and tool_choice, with
    // the value null.
    create_message(CODE, "m", 5, "", Json::array());

    const auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string first =
        R"({"activation_code": "c\u00f3digo \ud83c\udfac", "model": "claude-sonnet-5", )"
        R"("max_tokens": 1024, "system": "S\u00e9 breve", "messages": [{"role": "user", )"
        R"("content": "{\"a\": 1, \"\u00f1\": 2.5}"}], )"
        R"("tools": [{"name": "t", "input_schema": {"type": "object"}}], )"
        R"("tool_choice": {"type": "tool", "name": "t"}})";
    const std::string second =
        R"({"activation_code": "TURBO-1234", "model": "m", "max_tokens": 5, "system": "", )"
        R"("messages": [], "tools": null, "tool_choice": null})";
    EXPECT_TRUE(requests[0].body == first);  // holds the code: compared, not printed
    EXPECT_TRUE(requests[1].body == second);
    for (const auto& request : requests) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.target, "/functions/v1/select-ramps");
        EXPECT_EQ(request.header("Content-Type"), "application/json");
        EXPECT_EQ(request.header("Content-Length"), std::to_string(request.body.size()));
        // With Expect: 100-continue a client may hold back the body until the server sends an
        // interim answer, so the header must be absent.
        EXPECT_FALSE(request.header("Expect").has_value());
    }
}

TEST(BackendClient, RepliesKeepBlocksAndCredits) {
    FakeBackend backend;
    ScopedBackendUrl url(backend.base_url());

    backend.reply_with(canned("text_then_tool"));
    ModelReply reply = send_default();
    EXPECT_EQ(reply.stop_reason, "tool_use");
    ASSERT_EQ(reply.content.size(), 2u);
    EXPECT_EQ(to_json_line(reply.content[0]), R"({"type": "text", "text": "Elijo el segundo."})");
    // Blocks keep the fields they came with and gain none, so code that looks for a tool use has
    // to allow for blocks without a name.
    EXPECT_FALSE(reply.content[0].contains("name"));
    EXPECT_EQ(reply.content[1]["name"], "select_ramps");
    EXPECT_EQ(reply.credits_remaining, Json(7));

    backend.reply_with(canned("two_tool_uses"));
    reply = send_default();
    EXPECT_EQ(reply.content.size(), 3u);
    // A reply that gives no balance leaves the optional empty; it does not become 0.
    EXPECT_FALSE(reply.credits_remaining.has_value());
}

TEST(BackendClient, FailedExchangesThrowBackendError) {
    // Malformed replies share one prefix and then name what is wrong. balance_rejected and
    // html_502 throw here, while the same replies make get_balance return an empty result.
    const struct {
        const char* reply;
        std::string message;
    } rows[] = {
        {"detail_402", "Creditos insuficientes para este codigo"},
        {"html_502", "HTTP Error 502: Bad Gateway"},
        {"balance_rejected", "Codigo invalido"},
        {"not_json", "Respuesta invalida del servidor de Talvora Brindo: no es un objeto JSON"},
        {"missing_stop_reason",
         "Respuesta invalida del servidor de Talvora Brindo: faltan stop_reason o content"},
        {"content_not_object",
         "Respuesta invalida del servidor de Talvora Brindo: un bloque no es un objeto"},
    };
    FakeBackend backend;
    ScopedBackendUrl url(backend.base_url());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.reply);
        backend.reply_with(canned(row.reply));
        EXPECT_EQ(backend_error_of([] { send_default(); }), row.message);
    }
}

TEST(BackendClient, EmptyCodeSendsNothing) {
    FakeBackend backend;
    ScopedBackendUrl url(backend.base_url());
    // Both functions check the code before using the network, but only create_message reports the
    // problem as an exception.
    EXPECT_EQ(backend_error_of(
                  [] { create_message("", "claude-sonnet-5", 1024, "S", user_messages("{}")); }),
              MSG_MISSING_CODE);
    EXPECT_FALSE(get_balance("").has_value());
    EXPECT_TRUE(backend.requests().empty());
}

TEST(BackendClient, RefusedConnectionNamesTheNetworkError) {
    // Nothing listens on the port, so the connection is refused at once and no time limit is
    // involved.
    ScopedBackendUrl url("http://127.0.0.1:" + std::to_string(closed_port()) + "/functions/v1");
    try {
        send_default();
        FAIL() << "no BackendError";
    } catch (const BackendError& e) {
        const std::string message = e.what();
        EXPECT_EQ(message.rfind(MSG_CANNOT_CONNECT, 0), 0u) << message;
        // A message longer than the fixed prefix shows that the detail of the network error was
        // appended.
        EXPECT_GT(message.size(), std::string(MSG_CANNOT_CONNECT).size()) << message;
        // A plain EXPECT_TRUE prints only the expression on failure, so the code does not reach
        // the test output.
        EXPECT_TRUE(message.find(CODE) == std::string::npos);
        // The network failure stays attached as the cause.
        EXPECT_THROW(std::rethrow_if_nested(e), std::runtime_error);
    }
    EXPECT_FALSE(get_balance(CODE).has_value());
}

// A backend that takes the request and never answers must not hang a job.
TEST(BackendClient, StalledReplyIsAFailure) {
    FakeBackend backend(canned("stall"));
    ScopedBackendUrl url(backend.base_url());
    const std::string message = backend_error_of([] { send_default(1s); });
    EXPECT_EQ(message.rfind("El servidor de Talvora Brindo no respondio a tiempo: ", 0), 0u)
        << message;
    // Unlike a refused connection, a timeout in get_balance is thrown to the caller. The count
    // below shows that both requests had arrived, so it was the wait for the reply that failed.
    EXPECT_THROW(get_balance(CODE, 1s), BackendError);
    EXPECT_EQ(backend.requests().size(), 2u);
}

// Regression: a cancelled Turbo job waited out the whole time limit for a silent backend, and
// kept its place among the jobs that may work meanwhile.
TEST(BackendClient, ACancelEndsTheWaitForTheModel) {
    FakeBackend backend(canned("stall"));
    ScopedBackendUrl url(backend.base_url());
    JobContext job;
    // The pause gives the call below time to start waiting before the cancel comes. The thread
    // uses job by reference, so it must be joined before job goes out of scope.
    std::thread canceller([&] {
        std::this_thread::sleep_for(300ms);
        job.cancel();
    });
    const auto t0 = std::chrono::steady_clock::now();
    // Running into the time limit would throw BackendError, so the exception type already tells
    // the two endings apart. EXPECT_THROW also catches a wrong type, which keeps the join below
    // reachable; destroying a thread that was not joined would end the program.
    EXPECT_THROW(create_message(CODE, "claude-sonnet-5", 1024, "S", user_messages("{}"),
                                std::nullopt, std::nullopt, REQUEST_TIMEOUT_SECONDS, &job),
                 CancelledError);
    canceller.join();
    // Far inside the time limit: the cancel, not the limit, ended it.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, REQUEST_TIMEOUT_SECONDS / 4);
}

TEST(BackendClient, BalanceQuery) {
    // A rejection, an HTTP error and a reply without credits all come back as an empty optional,
    // so a caller cannot tell them apart.
    const struct {
        const char* reply;
        std::optional<Json> credits;
    } rows[] = {
        {"balance", Json(17)},
        {"balance_without_credits", std::nullopt},
        {"balance_rejected", std::nullopt},
        {"html_502", std::nullopt},
    };
    FakeBackend backend;
    ScopedBackendUrl url(backend.base_url());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.reply);
        backend.reply_with(canned(row.reply));
        EXPECT_EQ(get_balance(CODE), row.credits);
    }
    backend.reply_with(canned("not_json"));
    EXPECT_THROW(get_balance(CODE), BackendError);

    backend.reply_with(canned("balance"));
    // Covers each kind of character in the query value: the slash and ~ _ . - stay as they are, a
    // space becomes %20, and the accented letter becomes its two UTF-8 bytes. A bare + is often
    // read as a space in a query, so it is sent as %2B, and % itself as %25.
    get_balance("a b/c\xC3\xB1~_.-+%");
    const auto request = backend.requests().back();
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/functions/v1/balance?activation_code=a%20b/c%C3%B1~_.-%2B%25");
    EXPECT_TRUE(request.body.empty());
    EXPECT_FALSE(request.header("Content-Type").has_value());
}

TEST(BackendClient, BaseUrlSetting) {
    {
        // The trailing slash is dropped, so appending an endpoint path does not produce a double
        // slash.
        ScopedBackendUrl url("http://127.0.0.1:9/functions/v1/");
        EXPECT_EQ(backend_url(), "http://127.0.0.1:9/functions/v1");
    }
    // Runs after the block so that the scoped address is gone. Clearing the variable makes the
    // built-in default apply whatever environment the tests run in, and it stays unset for the
    // rest of the process.
    unsetenv(BACKEND_URL_ENV);
    EXPECT_EQ(backend_url(), BACKEND_URL);
    EXPECT_EQ(std::string(BACKEND_URL).rfind("https://", 0), 0u);
    EXPECT_TRUE(std::string(BACKEND_URL).ends_with("/functions/v1"));
}

}  // namespace
}  // namespace brindo
