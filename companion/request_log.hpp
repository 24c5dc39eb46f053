// An optional line per request on standard error, for checking what a client's runtime sends
// (the panel's fetch inside the editing application) against the origin rule. Off unless the
// settings say "registrar_cabeceras": true.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>

#include "companion/http_message.hpp"

namespace brindo {

inline constexpr const char* LOG_HEADERS_KEY = "registrar_cabeceras";

// Whether requests are logged, read from the settings file at most once a second: a user can
// turn it on while the companion runs without every request reading the file.
class RequestLogSwitch {
  public:
    bool enabled(const std::filesystem::path& config_path);

  private:
    std::mutex lock_;
    bool enabled_ = false;
    bool read_once_ = false;
    std::chrono::steady_clock::time_point read_at_;
};

// "Talvora Brindo: request GET /ping Origin=... Sec-Fetch-Site=... Sec-Fetch-Mode=...
// Sec-Fetch-Dest=... User-Agent=..." with each value quoted, "-" for a header the request
// lacks, and repeated headers joined with ", ". No other header is written.
std::string request_log_line(const HttpRequest& request);

}  // namespace brindo
