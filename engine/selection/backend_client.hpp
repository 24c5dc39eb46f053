// The companion's only network client: the product's credits backend, which checks the
// user's Turbo code, charges credits and forwards one language-model request per call.
// The Turbo code is a credential: it travels only in the select-ramps body and the balance
// query, and no message of this module ever contains it.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/base/json_text.hpp"
#include "engine/sys/job_context.hpp"

namespace brindo {

// Built-in base URL of the hosted functions service; no trailing slash.
inline constexpr const char* BACKEND_URL = "https://api.talvorabrindo.com/functions/v1";
// Environment variable that replaces the built-in base URL (tests, staging).
inline constexpr const char* BACKEND_URL_ENV = "TALVORA_BRINDO_BACKEND_URL";

// Each bounds one network wait (connecting, or a stretch without data), not a whole call.
inline constexpr std::chrono::seconds REQUEST_TIMEOUT_SECONDS{60};
inline constexpr std::chrono::seconds BALANCE_TIMEOUT_SECONDS{10};

inline constexpr const char* MSG_MISSING_CODE =
    "Falta el codigo de activacion -- pegalo en la seccion de IA antes de usar Turbo";
inline constexpr const char* MSG_CANNOT_CONNECT =
    "No se pudo conectar con el servidor de Talvora Brindo: ";

// Any failure of a select-ramps call. The ramp job catches it and falls back to the local
// choice, so its text never reaches the user. A network failure is attached as the nested
// exception (std::throw_with_nested).
class BackendError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The backend's answer to select-ramps. Each content block is the JSON object as received,
// so a block has `type`, `name` or `input` only when the backend sent them.
struct ModelReply {
    Json stop_reason;
    std::vector<Json> content;
    std::optional<Json> credits_remaining;
};

// The base URL in use: the environment override when set and non-empty, else BACKEND_URL.
std::string backend_url();

// The HTTPS library's global set-up: call once, before any thread that may use the client.
void prepare_backend_client();

// Letters, digits and "_.-~/" stay; every other UTF-8 byte becomes %XX (a space is %20).
std::string percent_encode_code(const std::string& code);

// One language-model request through the backend. `tools` and `tool_choice` are sent as
// null when absent. Throws BackendError for a missing code (nothing is sent), an error
// status (the `detail` text, or "HTTP Error <code>: <reason>"), a failure to connect, a
// reply that stalls longer than `timeout`, and a success body that is not a usable reply.
// With `job`, a cancel of the job ends the wait within about a second (CancelledError).
ModelReply create_message(const std::string& activation_code, const std::string& model,
                          int max_tokens, const std::string& system, const Json& messages,
                          const std::optional<Json>& tools = std::nullopt,
                          const std::optional<Json>& tool_choice = std::nullopt,
                          std::chrono::seconds timeout = REQUEST_TIMEOUT_SECONDS,
                          const JobContext* job = nullptr);

// The credits left for a code, as the backend sent them. Absent for an empty code (nothing
// is sent), an error status or a failure to connect. Throws BackendError when the backend
// accepted the request but its answer stalls or is not a JSON object.
std::optional<Json> get_balance(const std::string& activation_code,
                                std::chrono::seconds timeout = BALANCE_TIMEOUT_SECONDS);

}  // namespace brindo
