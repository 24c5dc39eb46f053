// Request bodies for clip jobs, as the panel sends them.
#pragma once

#include <filesystem>

#include "engine/base/json_text.hpp"

namespace brindo::testkit {

// A ramp job over frames [start, end) of `clip` at 30 fps, slow intensity 80 and smoothness 50,
// then every key of `extra` (replacing those).
Json ramp_job_body(const std::filesystem::path& clip, double start, double end,
                   const Json& extra = Json::object());

// A speed-up job over frames [start, end) of `clip` at 30 fps and `speed`, then every key of
// `extra` (replacing those).
Json speed_up_job_body(const std::filesystem::path& clip, double start, double end, double speed,
                       const Json& extra = Json::object());

}  // namespace brindo::testkit
