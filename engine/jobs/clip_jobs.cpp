#include "engine/jobs/clip_jobs.hpp"

#include "engine/base/steps.hpp"
#include "engine/jobs/job_common.hpp"
#include "engine/jobs/output_check.hpp"
#include "engine/jobs/ramp_job.hpp"
#include "engine/jobs/speed_up_job.hpp"

namespace brindo {

Json run_clip_job(JobContext& job, const Json& body) {
    StepScope step(job.steps(), "clip job");
    if (!body.is_object()) throw std::invalid_argument("job body must be a JSON object");
    try {
        if (json_truthy(optional_field(body, "hyperlapse_only"))) return speed_up_job(job, body);
        return generate_ramp_for_clip(job, ramp_params_from_body(body));
    } catch (const SilentChildError& e) {
        // Wherever the child ran (a probe, the analysis, a piece), the user reads one sentence.
        throw JobFailure(silent_encoder_sentence(e.silent_seconds), e.what());
    }
}

}  // namespace brindo
