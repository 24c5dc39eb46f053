/*
 * Decides whether requests are logged and builds the log line for one. The switch is a setting
 * read from the configuration file and cached between reads under a lock, so connection threads
 * can share it; the line holds the method, the quoted target and a fixed set of headers.
 */
#include "companion/request_log.hpp"

#include "engine/sys/os.hpp"
#include "engine/sys/settings_path.hpp"

namespace brindo {
namespace {

constexpr auto LOG_SWITCH_READ_INTERVAL = std::chrono::seconds(1);

constexpr const char* LOGGED_HEADERS[] = {"Origin", "Sec-Fetch-Site", "Sec-Fetch-Mode",
                                          "Sec-Fetch-Dest", "User-Agent"};

// Quotes a value so the line stays one line and each value's end is plain: control bytes,
// quotes and backslashes are escaped.
std::string log_quoted(const std::string& value) {
    static const char* hex = "0123456789abcdef";
    std::string out = "\"";
    for (const char c : value) {
        // Without the unsigned cast, a byte above 0x7f could be negative and pass for a control
        // byte. Such bytes go out unchanged, while a line feed becomes \x0a.
        const auto b = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (b < 0x20 || b == 0x7f) {
            out += "\\x";
            out += hex[b >> 4];
            out += hex[b & 15];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace

bool RequestLogSwitch::enabled(const std::filesystem::path& config_path) {
    std::lock_guard guard(lock_);
    const auto now = std::chrono::steady_clock::now();
    // The first call must read, as read_at_ holds no real time yet. Later calls within a second
    // reuse the answer, so a changed setting takes effect with a short delay.
    if (!read_once_ || now - read_at_ >= LOG_SWITCH_READ_INTERVAL) {
        const Json settings = read_settings_snapshot(config_path);
        const auto it = settings.find(LOG_HEADERS_KEY);
        // A missing key or a value that is not a boolean counts as off.
        enabled_ = it != settings.end() && it->is_boolean() && it->get<bool>();
        read_once_ = true;
        read_at_ = now;
    }
    return enabled_;
}

std::string request_log_line(const HttpRequest& request) {
    std::string line =
        "Talvora Brindo: request " + request.method + " " + log_quoted(request.target);
    for (const char* name : LOGGED_HEADERS) {
        std::string joined;
        bool present = false;
        // A header sent more than once is joined with ", " in the order received.
        for (const auto& [key, value] : request.headers) {
            if (!os::iequals(key, name)) continue;
            if (present) joined += ", ";
            joined += value;
            present = true;
        }
        // An absent header shows as a bare -, an empty one as "".
        line += std::string(" ") + name + "=" + (present ? log_quoted(joined) : "-");
    }
    return line;
}

}  // namespace brindo
