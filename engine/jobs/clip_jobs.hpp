// The clip job a request body asks for: the uniform speed-up when `hyperlapse_only` is true,
// the ramp job otherwise.
#pragma once

#include "engine/base/json_text.hpp"

namespace brindo {

// Runs the job and returns its result record.
Json run_clip_job(const Json& body);

}  // namespace brindo
