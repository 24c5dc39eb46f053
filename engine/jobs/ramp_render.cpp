#include "engine/jobs/ramp_job_internal.hpp"

#include "engine/base/steps.hpp"
#include "engine/render/assembly.hpp"
#include "engine/render/one_pass.hpp"
#include "engine/sys/job_progress.hpp"
#include "engine/sys/os.hpp"

namespace brindo {

namespace {

// Shared by rendering and planning, so that both work from the same fast stretches and speed;
// anything that changes the layout of the output belongs here.
MultiRampOptions assembly_options(const RampJobPlan& plan) {
    MultiRampOptions options;
    options.fast_segments = plan.fast_segments;
    options.segment_fast_speed = plan.segment_fast_speed;
    return options;
}

}  // namespace

// The hook runs just before the segments are joined and moves the job from the rendering stage to
// the joining one, by default at 0.994 of the whole. It holds `stages` by reference, which is
// enough as long as it is called before this function returns.
MultiRampResult render_ramp_job(JobContext& job, const std::string& trimmed_path,
                                const PeakSelection& s, const RampJobPlan& plan,
                                const std::string& output_path, bool measure_segments,
                                const StageEnds& stages, std::optional<RenderEngine> engine) {
    StepScope step(job.steps(), "render");
    job.enter_stage(JobStage::rendering, stages.choice, stages.render);
    MultiRampOptions options = assembly_options(plan);
    options.engine = engine;
    options.measure_segments = measure_segments;
    options.work = job.stage_sink();
    options.before_join = [&job, &stages] {
        job.enter_stage(JobStage::joining, stages.render, stages.join);
    };
    return render_multi_ramp(job, trimmed_path, s.total_frames, s.fps, plan.plan.ramps,
                             plan.plan.slow_speed, plan.plan.fast_speed, output_path, options);
}

// Goes through the same render_multi_ramp call as a real render, with plan_only set, so the
// reported spans come from the same route. The output path is empty because no file is to be
// written.
MultiRampResult plan_ramp_render(JobContext& job, const std::string& trimmed_path,
                                 const PeakSelection& s, const RampJobPlan& plan,
                                 std::optional<RenderEngine> engine, bool list_segments) {
    StepScope step(job.steps(), "plan render");
    MultiRampOptions options = assembly_options(plan);
    options.engine = engine;
    options.plan_only = true;
    options.measure_segments = list_segments;
    return render_multi_ramp(job, trimmed_path, s.total_frames, s.fps, plan.plan.ramps,
                             plan.plan.slow_speed, plan.plan.fast_speed, "", options);
}

OnePassPlan plan_one_pass_of_job(JobContext& job, const std::string& standin,
                                 const std::string& clip_path, const RampJobParams& p,
                                 const PeakSelection& s, const RampJobPlan& plan) {
    StepScope step(job.steps(), "plan render");
    MultiRampOptions options = assembly_options(plan);
    // The plan's runs are the last part of the choice.
    options.work = job.stage_sink();
    return plan_one_pass(job, standin, clip_path, static_cast<long long>(p.source_start_frame),
                         s.total_frames, s.fps, plan.plan.ramps, plan.plan.slow_speed,
                         plan.plan.fast_speed, options);
}

void render_ramp_job_in_one_pass(JobContext& job, const RangeInput& input, const PeakSelection& s,
                                 const OnePassPlan& pass, const std::string& output_path,
                                 const StageEnds& stages) {
    StepScope step(job.steps(), "render");
    // Writing and joining are one step here, so the stage runs on to the end of the join share, by
    // default from 0.375 to 0.998.
    job.enter_stage(JobStage::rendering, stages.choice, stages.join);
    // What the range read, the plan and the container's first picture left freed in the heap
    // would stay with the process through the render, its largest need.
    os::return_free_memory();
    render_one_pass(job, input, pass, s.fps, s.fps, output_path, job.stage_sink());
}

}  // namespace brindo
