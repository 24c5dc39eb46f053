#include "engine/jobs/clip_jobs.hpp"

#include "engine/base/steps.hpp"
#include "engine/jobs/job_common.hpp"
#include "engine/jobs/ramp_job.hpp"
#include "engine/jobs/speed_up_job.hpp"

namespace brindo {

Json run_clip_job(const Json& body) {
    StepScope step("clip job");
    if (!body.is_object()) throw std::invalid_argument("job body must be a JSON object");
    if (json_truthy(optional_field(body, "hyperlapse_only"))) return speed_up_job(body);
    return generate_ramp_for_clip(ramp_params_from_body(body));
}

}  // namespace brindo
