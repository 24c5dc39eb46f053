// The clip job a request body asks for: the uniform speed-up when `hyperlapse_only` is true,
// the ramp job otherwise.
#pragma once

#include "engine/base/json_text.hpp"
#include "engine/sys/job_context.hpp"

namespace brindo {

// Runs the job for `job` and returns its result record. A child stopped for silence fails as
// a JobFailure with the user's sentence.
Json run_clip_job(JobContext& job, const Json& body);

}  // namespace brindo
