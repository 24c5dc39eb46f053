// The uniform speed-up job: a whole source range played faster at one constant speed.
#pragma once

#include <string>
#include <vector>

#include "engine/base/json_text.hpp"
#include "engine/sys/job_context.hpp"

namespace brindo {

inline constexpr const char* MSG_RANGE_TOO_SHORT_FOR_SPEED =
    "El rango del clip es demasiado corto para esta velocidad: no queda ni un cuadro -- usa un "
    "rango mas largo o una velocidad menor";

// Renders the source range at `speed` into a new file in the renders folder and returns its
// path. With `audio` the render carries the range's own sound at the same speed; when that
// sound cannot be made the render is delivered without it and `notices` (when given) gets a
// sentence saying so.
std::string generate_hyperlapse_for_clip(JobContext& job, const Json& clip_path,
                                         const Json& start_frame, const Json& end_frame,
                                         const Json& fps, const Json& speed,
                                         const Json& custom_name, bool audio = false,
                                         std::vector<std::string>* notices = nullptr);

// The job for a request body: the five required fields in order, then the result record.
Json speed_up_job(JobContext& job, const Json& body);

}  // namespace brindo
