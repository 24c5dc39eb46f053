/*
 * Tests the balance route from query parsing up to the reply a caller gets. Table-driven cases
 * call the decoding and lookup functions directly, while the fixture's cases send HTTP requests to
 * a running service whose balance client is pointed at a fake backend. Those check both the reply
 * and what the backend recorded, so a code that is lost or wrongly re-encoded on the way shows up.
 * A missing code or a failing backend gives null credits instead of an error body.
 */
#include "companion/balance_route.hpp"

#include <gtest/gtest.h>

#include "tests/companion/service_fixture.hpp"
#include "tests/support/fake_backend.hpp"

namespace brindo {
namespace {
using namespace brindo::testkit;

// Malformed escapes stay as typed, while escapes that decode to invalid UTF-8 become U+FFFD. A
// cut-short sequence gives one replacement (E2 82), but bytes that can't begin or continue a valid
// one give one each: ED A0 80 gives three.
TEST(BalanceQuery, DecodesComponents) {
    const struct {
        std::string text;
        std::string decoded;
    } rows[] = {
        {"abc", "abc"},
        {"a+b%20c", "a b c"},
        {"%2Fx%2fy", "/x/y"},
        {"%C3%B1", "\xC3\xB1"},
        {"%zz%4", "%zz%4"},
        {"%FF", "\xEF\xBF\xBD"},
        {"%E2%82", "\xEF\xBF\xBD"},                             // cut short
        {"%F0%9F%8Ex", "\xEF\xBF\xBDx"},                        // cut short
        {"%ED%A0%80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
        {"%C0%AF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                 // overlong
        {"%F0%9F%8E%AC", "\xF0\x9F\x8E\xAC"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(decode_query_component(row.text), row.decoded) << row.text;
    }
}

// A pair splits at its first '=' only, so "activation_code=a=b" gives "a=b". Names are decoded
// before the case-sensitive comparison, and an absent parameter gives the same empty string as an
// empty one.
TEST(BalanceQuery, FirstNonEmptyValue) {
    const struct {
        std::string query;
        std::string code;
    } rows[] = {
        {"", ""},
        {"activation_code", ""},
        {"activation_code=", ""},
        {"activation_code=a&activation_code=b", "a"},
        {"activation_code=&activation_code=b", "b"},
        {"x=1&&activation_code=a=b", "a=b"},
        {"activation%5Fcode=c", "c"},
        {"Activation_code=c", ""},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(query_parameter(row.query, "activation_code"), row.code) << row.query;
    }
}

// GET "/balance" through the real service, with the real client talking to a fake backend.
class BalanceRoute : public ::testing::Test {
  protected:
    void SetUp() override {
        ServiceOptions options;
        options.run_job = [](JobContext&, const Json&) { return Json::object(); };
        options.config_path = std::filesystem::temp_directory_path() / "brindo-balance-unused";
        options.balance = balance_route;
        state = std::make_shared<ServiceState>(options);
        port = start_service(state);
    }

    // Must stay declared before `url`, whose initializer takes this backend's address.
    FakeBackend backend{canned("balance")};
    ScopedBackendUrl url{backend.base_url()};
    std::shared_ptr<ServiceState> state;
    unsigned short port = 0;
};

// Compared as text, so key order and spacing count too.
constexpr const char* CREDITS_17 = R"({"ok": true, "credits_remaining": 17})";
constexpr const char* NO_CREDITS = R"({"ok": true, "credits_remaining": null})";

TEST_F(BalanceRoute, QueryRules) {
    const struct {
        std::string target;
        std::string body;
        std::optional<std::string> backend_target;  // absent: no backend call
    } rows[] = {
        {"/balance?activation_code=abc", CREDITS_17, "activation_code=abc"},
        {"/balance?activation_code=first&activation_code=second", CREDITS_17,
         "activation_code=first"},
        {"/balance?activation_code=&activation_code=second", CREDITS_17, "activation_code=second"},
        {"/balance?activation_code=a+b%2Fc%C3%B1%FF#frag", CREDITS_17,
         "activation_code=a%20b/c%C3%B1%EF%BF%BD"},
        {"/balance?activation_code=", NO_CREDITS, std::nullopt},
        {"/balance?activation_code", NO_CREDITS, std::nullopt},
        {"/balance", NO_CREDITS, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.target);
        // The backend's record grows across rows, so each row checks the difference, not the
        // total.
        const std::size_t before = backend.requests().size();
        const RawResponse response = http_get(port, row.target);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.header("Content-Type"), "application/json");
        EXPECT_EQ(response.body, row.body);
        const auto requests = backend.requests();
        if (row.backend_target) {
            // Fatal on mismatch, which keeps back() off an empty list.
            ASSERT_EQ(requests.size(), before + 1);
            EXPECT_EQ(requests.back().target, "/functions/v1/balance?" + *row.backend_target);
        } else {
            EXPECT_EQ(requests.size(), before);
        }
    }
}

TEST_F(BalanceRoute, BackendFailuresAnswerNull) {
    backend.reply_with(canned("balance_rejected"));
    EXPECT_EQ(http_get(port, "/balance?activation_code=abc").body, NO_CREDITS);
    // Shows that the null came from a rejected call, not a skipped one.
    EXPECT_EQ(backend.requests().size(), 1u);

    ScopedBackendUrl unreachable("http://127.0.0.1:" + std::to_string(closed_port()) +
                                 "/functions/v1");
    const RawResponse response = http_get(port, "/balance?activation_code=abc");
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, NO_CREDITS);
}

// The fixture sets the route by hand, so only this test notices when the default options lack one.
TEST_F(BalanceRoute, ServedByTheProgramsOptions) {
    EXPECT_TRUE(static_cast<bool>(default_service_options().balance));
}

}  // namespace
}  // namespace brindo
