#include "engine/jobs/ramp_job_internal.hpp"

#include "engine/base/steps.hpp"
#include "engine/render/assembly.hpp"
#include "engine/sys/job_progress.hpp"

namespace brindo {

namespace {

MultiRampOptions assembly_options(const RampJobPlan& plan) {
    MultiRampOptions options;
    options.fast_segments = plan.fast_segments;
    options.segment_fast_speed = plan.segment_fast_speed;
    return options;
}

}  // namespace

MultiRampResult render_ramp_job(JobContext& job, const std::string& trimmed_path,
                                const PeakSelection& s, const RampJobPlan& plan,
                                const std::string& output_path, bool measure_segments,
                                const StageEnds& stages) {
    StepScope step("render");
    job.enter_stage(JobStage::rendering, stages.choice, stages.render);
    MultiRampOptions options = assembly_options(plan);
    options.measure_segments = measure_segments;
    options.work = job.stage_sink();
    options.before_join = [&job, &stages] {
        job.enter_stage(JobStage::joining, stages.render, stages.join);
    };
    return render_multi_ramp(job, trimmed_path, s.total_frames, s.fps, plan.plan.ramps,
                             plan.plan.slow_speed, plan.plan.fast_speed, output_path, options);
}

MultiRampResult plan_ramp_render(JobContext& job, const std::string& trimmed_path,
                                 const PeakSelection& s, const RampJobPlan& plan,
                                 bool list_segments) {
    StepScope step("plan render");
    MultiRampOptions options = assembly_options(plan);
    options.plan_only = true;
    options.measure_segments = list_segments;
    return render_multi_ramp(job, trimmed_path, s.total_frames, s.fps, plan.plan.ramps,
                             plan.plan.slow_speed, plan.plan.fast_speed, "", options);
}

}  // namespace brindo
