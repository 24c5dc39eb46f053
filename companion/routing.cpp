#include "companion/routing.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "companion/config.hpp"
#include "companion/media_routes.hpp"
#include "companion/panel_route.hpp"
#include "engine/base/json_read.hpp"
#include "engine/sys/os.hpp"

namespace brindo {
namespace {

constexpr const char* MSG_UNKNOWN_ROUTE = "ruta desconocida";
constexpr const char* MSG_UNKNOWN_JOB = "job_id desconocido";
constexpr const char* MSG_BAD_BODY = "body invalido (JSON esperado)";
constexpr const char* MSG_FORBIDDEN_ORIGIN = "origen no permitido";
constexpr const char* MSG_CODE_TOO_LARGE =
    "El codigo es demasiado largo para guardarlo -- revisa que pegaste solo el codigo Turbo";

using os::iequals;

bool is_local_host_name(std::string_view host) {
    return iequals(host, "127.0.0.1") || iequals(host, "localhost") || iequals(host, "[::1]");
}

// The host part of a Host header value or of an origin's authority, without the port.
std::string_view host_without_port(std::string_view authority) {
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        return close == std::string_view::npos ? authority : authority.substr(0, close + 1);
    }
    return authority.substr(0, authority.find(':'));
}

// The companion's own origin, as a browser writes it for the companion's pages. Every
// spelling of the loopback host names the same server; the port must be written out, since
// an origin without one means port 80.
bool is_own_origin(std::string_view origin) {
    constexpr std::string_view scheme = "http://";
    if (origin.size() < scheme.size() || !iequals(origin.substr(0, scheme.size()), scheme)) {
        return false;
    }
    const std::string_view authority = origin.substr(scheme.size());
    const auto colon = authority.rfind(':');
    return colon != std::string_view::npos && is_local_host_name(authority.substr(0, colon)) &&
           authority.substr(colon + 1) == std::to_string(PORT);
}

// Only pages the companion serves itself, and programs that are not browsers, may use it.
// A browser tells where a request comes from: a foreign Host (DNS rebinding), a fetch from
// another site or from another port of this machine (Sec-Fetch-Site "same-site", since a
// site ignores ports), or an http(s) Origin other than the companion's own are all refused.
// Clients that send none of these headers (the panel's runtime, curl, scripts) pass.
bool origin_allowed(const HttpRequest& req) {
    // Two of one header leave it open which one a check would judge: refuse.
    if (req.header_count("Host") > 1 || req.header_count("Origin") > 1 ||
        req.header_count("Sec-Fetch-Site") > 1) {
        return false;
    }
    if (const auto host = req.header("Host");
        host && !is_local_host_name(host_without_port(*host))) {
        return false;
    }
    // "same-origin" comes with the companion's own pages and "none" with an address the user
    // typed; "same-site", "cross-site" and values no browser sends are refused.
    if (const auto site = req.header("Sec-Fetch-Site");
        site && !iequals(*site, "same-origin") && !iequals(*site, "none")) {
        return false;
    }
    // Opaque origins ("null": sandboxed frames, file:// pages) and other schemes are left to
    // the Sec-Fetch-Site check above: browsers send "cross-site" with them.
    if (const auto origin = req.header("Origin")) {
        const std::string_view o = *origin;
        const std::string_view scheme = o.substr(0, o.find(':'));
        if ((iequals(scheme, "http") || iequals(scheme, "https")) && !is_own_origin(o)) {
            return false;
        }
    }
    return true;
}

// Splits a GET target like a URL: an absolute target loses its scheme and authority, the
// path ends at '?' or '#', and the query runs from '?' to '#'.
std::pair<std::string, std::string> split_target(const std::string& target) {
    std::string rest = target;
    std::size_t scheme_end = rest.find("://");
    const bool has_scheme =
        scheme_end != std::string::npos && scheme_end > 0 &&
        rest.find_first_of("/?#") > scheme_end &&
        std::all_of(rest.begin(), rest.begin() + static_cast<long>(scheme_end), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
        });
    if (has_scheme || rest.rfind("//", 0) == 0) {
        const std::size_t authority_start = has_scheme ? scheme_end + 3 : 2;
        const std::size_t path_start = rest.find_first_of("/?#", authority_start);
        rest = path_start == std::string::npos ? "" : rest.substr(path_start);
    }
    const std::size_t cut = rest.find_first_of("?#");
    if (cut == std::string::npos) return {rest, ""};
    std::string query;
    if (rest[cut] == '?') {
        const std::size_t hash = rest.find('#', cut);
        query =
            rest.substr(cut + 1, hash == std::string::npos ? std::string::npos : hash - cut - 1);
    }
    return {rest.substr(0, cut), query};
}

Json failure_body(const std::string& message) {
    Json body = Json::object();
    body["ok"] = false;
    body["error"] = message;
    return body;
}

HttpReply preflight() {
    return {204,
            {{"Access-Control-Allow-Origin", "*"},
             {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
             {"Access-Control-Allow-Headers", "Content-Type"}},
            "",
            std::nullopt};
}

HttpReply not_implemented(const std::string& method) {
    std::string page =
        "<!DOCTYPE HTML>\n<html lang=\"en\">\n    <head>\n        <meta charset=\"utf-8\">\n"
        "        <title>Error response</title>\n    </head>\n    <body>\n"
        "        <h1>Error response</h1>\n        <p>Error code: 501</p>\n"
        "        <p>Message: Unsupported method.</p>\n"
        "        <p>Error code explanation: 501 - Server does not support this operation.</p>\n"
        "    </body>\n</html>\n";
    if (method == "HEAD") page.clear();
    HttpReply reply{501,
                    {{"Connection", "close"}, {"Content-Type", "text/html;charset=utf-8"}},
                    "",
                    std::nullopt};
    if (!page.empty()) reply.headers.emplace_back("Content-Length", std::to_string(page.size()));
    reply.body = std::move(page);
    return reply;
}

HttpReply job_status(const std::string& path, ServiceState& state) {
    const std::string id = path.substr(path.rfind('/') + 1);
    const std::shared_ptr<const Json> record = find_record(*state.jobs, id);
    if (!record) return _send_json(404, failure_body(MSG_UNKNOWN_JOB));
    Json body = Json::object();
    body["ok"] = true;
    for (const auto& [key, value] : record->items())
        body[key] = value;
    return _send_json(200, body);
}

// Fractions and estimates are shown to people: a few digits are plenty.
// Dividing the rounded count (not multiplying by the step) gives the double nearest the
// decimal, so it is written with those few digits.
double rounded(double value, double per_unit) {
    return std::round(value * per_unit) / per_unit;
}

// GET "/progreso/<id>": the id is found as the status routes find theirs.
HttpReply progress_route(const std::string& path, ServiceState& state) {
    const std::string id = path.substr(path.rfind('/') + 1);
    const std::optional<ProgressSnapshot> progress = find_progress(*state.jobs, id);
    if (!progress) return _send_json(404, failure_body(MSG_UNKNOWN_JOB));
    Json body = Json::object();
    body["ok"] = true;
    body["stage"] = stage_name(progress->stage);
    body["fraction"] = rounded(progress->fraction, 1000);
    body["eta_seconds"] =
        progress->eta_seconds ? Json(rounded(*progress->eta_seconds, 10)) : Json(nullptr);
    return _send_json(200, body);
}

// POST "/cancelar/<id>": the id is found as the status routes find theirs.
HttpReply cancel_route(const std::string& path, ServiceState& state) {
    const std::string id = path.substr(path.rfind('/') + 1);
    if (!cancel_job(*state.jobs, id)) return _send_json(404, failure_body(MSG_UNKNOWN_JOB));
    Json answer = Json::object();
    answer["ok"] = true;
    return _send_json(200, answer);
}

HttpReply accept_job(const Json& body, const std::shared_ptr<ServiceState>& state) {
    // The job keeps the settings as they are now for its whole run.
    const std::string id = start_job(state->jobs, state->options.run_job, body,
                                     read_settings_snapshot(state->options.config_path));
    Json answer = Json::object();
    answer["ok"] = true;
    answer["job_id"] = id;
    return _send_json(202, answer);
}

HttpReply get_activation_code_route(const ServiceState& state) {
    const std::optional<Json> stored = get_activation_code(state.options.config_path);
    Json answer = Json::object();
    answer["ok"] = true;
    answer["code"] = stored && json_truthy(*stored) ? *stored : Json("");
    return _send_json(200, answer);
}

HttpReply post_activation_code_route(const Json& body, const ServiceState& state) {
    if (!body.is_object()) throw NoAnswer("activation code body is not a JSON object");
    const auto it = body.find("code");
    try {
        set_activation_code(it != body.end() && json_truthy(*it) ? *it : Json(""),
                            state.options.config_path);
    } catch (const ConfigTooLargeError&) {
        return _send_json(400, failure_body(MSG_CODE_TOO_LARGE));
    }
    Json answer = Json::object();
    answer["ok"] = true;
    return _send_json(200, answer);
}

}  // namespace

HttpReply route_request(const HttpRequest& req, const std::shared_ptr<ServiceState>& state) {
    if (!origin_allowed(req)) return _send_json(403, failure_body(MSG_FORBIDDEN_ORIGIN));
    if (req.method == "OPTIONS") return preflight();
    if (req.method == "GET") {
        const auto [path, query] = split_target(req.target);
        if (path == "/ping") {
            Json body = Json::object();
            body["ok"] = true;
            body["service"] = "talvora-brindo-companion";
            return _send_json(200, body);
        }
        if (path == "/activation-code") return get_activation_code_route(*state);
        if (path == "/balance" && state->options.balance) return state->options.balance(query);
        if (path.rfind("/estado/", 0) == 0 || path.rfind("/resultado/", 0) == 0) {
            return job_status(path, *state);
        }
        if (path.rfind("/progreso/", 0) == 0) return progress_route(path, *state);
        if (path == "/medio") return media_facts_route(query);
        if (std::optional<HttpReply> page = panel_route(path)) return std::move(*page);
        if (path.rfind("/render/", 0) == 0) {
            // Two Range headers leave it open which one to answer: the whole file is sent.
            return render_route(
                path, req.header_count("Range") == 1 ? req.header("Range") : std::nullopt, *state);
        }
        return _send_json(404, failure_body(MSG_UNKNOWN_ROUTE));
    }
    if (req.method == "POST") {
        Json body;
        try {
            body = parse_json_limited(req.body.empty() ? std::string_view("{}") : req.body);
        } catch (const Json::parse_error&) {
            return _send_json(400, failure_body(MSG_BAD_BODY));
        }
        if (req.target == "/activation-code") return post_activation_code_route(body, *state);
        if (req.target == "/aplicar") return accept_job(body, state);
        if (const std::string path = split_target(req.target).first;
            path.rfind("/cancelar/", 0) == 0) {
            return cancel_route(path, *state);
        }
        return _send_json(404, failure_body(MSG_UNKNOWN_ROUTE));
    }
    return not_implemented(req.method);
}

}  // namespace brindo
