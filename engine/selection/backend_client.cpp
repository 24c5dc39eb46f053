#include "engine/selection/backend_client.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <exception>
#include <memory>

namespace brindo {
namespace {

constexpr const char* MSG_NO_ANSWER_IN_TIME =
    "El servidor de Talvora Brindo no respondio a tiempo: ";
constexpr const char* MSG_BAD_REPLY = "Respuesta invalida del servidor de Talvora Brindo: ";
constexpr const char* MSG_BAD_BALANCE =
    "Respuesta de saldo invalida del servidor de Talvora Brindo";

// The underlying network failure, kept as the nested cause of a BackendError.
class NetworkError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// What one HTTP exchange gave. `failure` is set when curl gave up; then `failure_text` holds
// curl's own description (never the URL, which may carry the code).
struct Exchange {
    CURLcode failure = CURLE_OK;
    std::string failure_text;
    bool request_sent = false;
    long status = 0;
    std::string reason;
    std::string body;
};

struct CurlCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<Exchange*>(user)->body.append(data, size * count);
    return size * count;
}

// Keeps the reason phrase of the latest status line, so an interim "100 Continue" is
// replaced by the final status. HTTP/2 has no reason phrase; then it stays empty.
std::size_t read_header(char* data, std::size_t size, std::size_t count, void* user) {
    const std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        auto& exchange = *static_cast<Exchange*>(user);
        exchange.reason.clear();
        const auto code_start = line.find(' ');
        const auto reason_start =
            code_start == std::string_view::npos ? code_start : line.find(' ', code_start + 1);
        if (reason_start != std::string_view::npos) {
            std::string_view reason = line.substr(reason_start + 1);
            while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n')) {
                reason.remove_suffix(1);
            }
            exchange.reason = reason;
        }
    }
    return size * count;
}

struct ReasonPhrase {
    long status;
    const char* text;
};

// Standard reason phrases for answers that arrive without one (HTTP/2).
constexpr ReasonPhrase STANDARD_REASONS[] = {
    {400, "Bad Request"},         {401, "Unauthorized"},
    {402, "Payment Required"},    {403, "Forbidden"},
    {404, "Not Found"},           {405, "Method Not Allowed"},
    {408, "Request Timeout"},     {409, "Conflict"},
    {413, "Payload Too Large"},   {422, "Unprocessable Entity"},
    {429, "Too Many Requests"},   {500, "Internal Server Error"},
    {501, "Not Implemented"},     {502, "Bad Gateway"},
    {503, "Service Unavailable"}, {504, "Gateway Timeout"},
};

const char* standard_reason(long status) {
    for (const auto& reason : STANDARD_REASONS) {
        if (reason.status == status) return reason.text;
    }
    return "";
}

// Asked by curl about once a second, and more often while data moves: a non-zero answer
// ends the transfer.
int stop_when_cancelled(void* job, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const JobContext*>(job)->cancelled() ? 1 : 0;
}

// One request with TLS verification on, no redirects, and `timeout` bounding the connect
// and every stretch without data. A POST sends `post_body` as JSON; a GET sends no header
// of its own. With `job`, a cancel of the job ends the wait (CancelledError) instead of the
// time limit.
Exchange perform(const std::string& url, const std::string* post_body, std::chrono::seconds timeout,
                 const JobContext* job) {
    Exchange exchange;
    std::unique_ptr<CURL, CurlCleanup> curl(curl_easy_init());
    if (!curl) throw NetworkError("no se pudo iniciar el cliente HTTP");
    std::unique_ptr<curl_slist, CurlCleanup> headers;
    char error_text[CURL_ERROR_SIZE] = {};

    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    // Several calls may run on worker threads at once; signals would cross between them.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count() * 1000));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(timeout.count()));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, read_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
    if (job) {
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, stop_when_cancelled);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, job);
    }
    if (post_body) {
        curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/json");
        // Without this, curl holds back a larger body waiting for "100 Continue".
        if (list) list = curl_slist_append(list, "Expect:");
        if (!list) throw NetworkError("sin memoria para las cabeceras");
        headers.reset(list);
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, post_body->data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(post_body->size()));
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }

    exchange.failure = curl_easy_perform(h);
    if (exchange.failure == CURLE_ABORTED_BY_CALLBACK && job) job->throw_if_cancelled();
    long request_size = 0;
    curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &request_size);
    exchange.request_sent = request_size > 0;
    if (exchange.failure != CURLE_OK) {
        exchange.failure_text =
            error_text[0] != '\0' ? error_text : curl_easy_strerror(exchange.failure);
        return exchange;
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &exchange.status);
    if (exchange.reason.empty()) exchange.reason = standard_reason(exchange.status);
    return exchange;
}

// A stall after the request went out; anything else curl reports is a connection failure.
bool stalled_after_sending(const Exchange& exchange) {
    return exchange.failure == CURLE_OPERATION_TIMEDOUT && exchange.request_sent;
}

[[noreturn]] void _throw_network_failure(const Exchange& exchange) {
    const std::string prefix =
        stalled_after_sending(exchange) ? MSG_NO_ANSWER_IN_TIME : MSG_CANNOT_CONNECT;
    try {
        throw NetworkError(exchange.failure_text);
    } catch (const NetworkError&) {
        std::throw_with_nested(BackendError(std::string(prefix).append(exchange.failure_text)));
    }
}

// The message of an error status: the body's `detail` when it is a JSON object that has
// one, else the status code and reason phrase.
std::string error_status_message(const Exchange& exchange) {
    const Json data = Json::parse(exchange.body, nullptr, false);
    if (data.is_object() && data.contains("detail")) {
        const Json& detail = data["detail"];
        return detail.is_string() ? detail.get<std::string>() : to_json_line(detail);
    }
    std::string message = "HTTP Error " + std::to_string(exchange.status);
    message.append(": ").append(exchange.reason);
    return message;
}

ModelReply model_reply(const std::string& body) {
    const Json data = Json::parse(body, nullptr, false);
    if (data.is_discarded() || !data.is_object()) {
        throw BackendError(std::string(MSG_BAD_REPLY).append("no es un objeto JSON"));
    }
    if (!data.contains("stop_reason") || !data.contains("content")) {
        throw BackendError(std::string(MSG_BAD_REPLY).append("faltan stop_reason o content"));
    }
    const Json& content = data["content"];
    if (!content.is_array()) {
        throw BackendError(std::string(MSG_BAD_REPLY).append("content no es una lista"));
    }
    ModelReply reply;
    reply.stop_reason = data["stop_reason"];
    for (const Json& block : content) {
        if (!block.is_object()) {
            throw BackendError(std::string(MSG_BAD_REPLY).append("un bloque no es un objeto"));
        }
        reply.content.push_back(block);
    }
    if (const auto it = data.find("credits_remaining"); it != data.end() && !it->is_null()) {
        reply.credits_remaining = *it;
    }
    return reply;
}

}  // namespace

std::string backend_url() {
    const char* override_url = std::getenv(BACKEND_URL_ENV);
    std::string url = override_url && *override_url ? override_url : BACKEND_URL;
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    return url;
}

std::string percent_encode_code(const std::string& code) {
    constexpr const char* HEX = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : code) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-' || c == '~' ||
                          c == '/';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0x0F];
        }
    }
    return out;
}

ModelReply create_message(const std::string& activation_code, const std::string& model,
                          int max_tokens, const std::string& system, const Json& messages,
                          const std::optional<Json>& tools, const std::optional<Json>& tool_choice,
                          std::chrono::seconds timeout, const JobContext* job) {
    if (activation_code.empty()) throw BackendError(MSG_MISSING_CODE);
    Json request = Json::object();
    request["activation_code"] = activation_code;
    request["model"] = model;
    request["max_tokens"] = max_tokens;
    request["system"] = system;
    request["messages"] = messages;
    request["tools"] = tools.value_or(Json(nullptr));
    request["tool_choice"] = tool_choice.value_or(Json(nullptr));
    const std::string body = to_json_line(request);

    const Exchange exchange = perform(backend_url() + "/select-ramps", &body, timeout, job);
    if (exchange.failure != CURLE_OK) _throw_network_failure(exchange);
    if (exchange.status < 200 || exchange.status > 299) {
        throw BackendError(error_status_message(exchange));
    }
    return model_reply(exchange.body);
}

std::optional<Json> get_balance(const std::string& activation_code, std::chrono::seconds timeout) {
    if (activation_code.empty()) return std::nullopt;
    const std::string url =
        backend_url() + "/balance?activation_code=" + percent_encode_code(activation_code);
    const Exchange exchange = perform(url, nullptr, timeout, nullptr);
    if (exchange.failure != CURLE_OK) {
        // The query already left: a silent backend is a failure of its own, not "no credits".
        if (stalled_after_sending(exchange)) _throw_network_failure(exchange);
        return std::nullopt;
    }
    if (exchange.status < 200 || exchange.status > 299) return std::nullopt;
    const Json data = Json::parse(exchange.body, nullptr, false);
    if (!data.is_object()) throw BackendError(MSG_BAD_BALANCE);
    if (const auto it = data.find("credits_remaining"); it != data.end() && !it->is_null()) {
        return *it;
    }
    return std::nullopt;
}

void prepare_backend_client() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
}

}  // namespace brindo
