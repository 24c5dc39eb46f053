#include "engine/jobs/ramp_job.hpp"

#include <algorithm>
#include <cmath>
#include <future>
#include <thread>

#include "engine/analysis/analysis.hpp"
#include "engine/analysis/finders.hpp"
#include "engine/analysis/onsets.hpp"
#include "engine/analysis/presets.hpp"
#include "engine/base/json_text.hpp"
#include "engine/base/steps.hpp"
#include "engine/jobs/clip_audio.hpp"
#include "engine/jobs/job_common.hpp"
#include "engine/jobs/output_check.hpp"
#include "engine/jobs/ramp_job_internal.hpp"
#include "engine/jobs/range_read.hpp"
#include "engine/jobs/render_choice.hpp"
#include "engine/render/assembly.hpp"
#include "engine/render/one_pass.hpp"
#include "engine/render/ramp_sound.hpp"
#include "engine/render/render_plan.hpp"
#include "engine/render/speed_curves.hpp"
#include "engine/selection/ai_ramp_selector.hpp"
#include "engine/selection/backend_client.hpp"
#include "engine/sys/job_context.hpp"
#include "engine/sys/job_progress.hpp"
#include "engine/sys/media_probe.hpp"
#include "engine/sys/paths.hpp"
#include "engine/sys/temp_files.hpp"

namespace brindo {
namespace fs = std::filesystem;

namespace {

// Frames of a size nothing is known about are weighed as 1280x720.
constexpr double UNKNOWN_FRAME_PIXELS = 1280.0 * 720.0;

// What the job will do, for weighing its stages: the range's frames as the body counts them,
// their size as the source's container says, and which analysis and engine will run.
RampJobWork expected_work(JobContext& job, RenderEngine engine, const RampJobParams& p,
                          const std::string& clip_path) {
    const std::optional<VideoFacts> facts = source_video_facts(job, clip_path);
    return {.frames = p.source_end_frame - p.source_start_frame,
            .pixels = facts && facts->pixels > 0 ? facts->pixels : UNKNOWN_FRAME_PIXELS,
            .motion_analysis = !is_manual(p) && !p.marker_slow_ranges,
            .engine = engine,
            .cores = std::thread::hardware_concurrency()};
}

// The render's sound: ramps muted or stretched along their time maps, as the body asks.
std::vector<AudioPiece> ramp_job_audio_pieces(const RampJobParams& p, const RampJobPlan& plan,
                                              const MultiRampResult& rendered, double fps) {
    if (p.audio_rampas == RampSound::stretch) {
        return stretched_audio_pieces_of(rendered.segments, fps, plan.plan.ramps,
                                         plan.plan.slow_speed, plan.plan.fast_speed, fps);
    }
    return audio_pieces_of(rendered.segments, fps);
}

// Writes the timelines the body asked for beside the render's name and lists them in the
// record. They follow the pieces frame for frame, so `pieces` must hold every segment.
void export_job_timelines(JobContext& job, const RampJobParams& p, const PeakSelection& selection,
                          const RampJobPlan& plan, const MultiRampResult& pieces, Json& record,
                          const OutputReservation& output, const std::string& clip_path,
                          WrittenTimelines& timelines) {
    StepScope step(job.steps(), "export timelines");
    const TimelinePlan timeline = ramp_timeline_plan(p, selection, plan, pieces, record,
                                                     path_to_utf8(output.path().stem()), clip_path);
    add_before_notices(record, "exportados", timelines.write(p.exportar, timeline, output.path()));
}

// Checks what the read of the range wrote to `file` (the trimmed clip, or in one pass its
// stand-in) as a trim: a read the disk cut short reads as the disk error, a broken one as a
// broken clip, and a range that starts at or past the media's end (no frame at all) as the
// range's trouble, not the clip's. A range without a whole frame is left to the "too short"
// messages.
void require_range_read(JobContext& job, const fs::path& file, const std::string& clip_path,
                        const SecondsRange& range, double fps, const std::string& encoder_log) {
    const double expected = available_seconds(job, clip_path, range.start, range.duration);
    if (expected * fps >= 1.0) {
        require_complete_trim(job, file, clip_path, range.start, range.duration, encoder_log);
    }
    if (expected <= 0.0 && !probe_stream_starts(job, path_to_utf8(file)).video) {
        throw ApplyError(MSG_RANGE_OUTSIDE_MEDIA);
    }
}

// The ramps and fast stretches of the chosen peaks, once the source's frame timing is known.
RampJobPlan plan_of_selection(JobContext& job, const RampJobParams& p, PeakSelection& selection,
                              std::future<bool>& frame_timing) {
    {
        StepScope step(job.steps(), "frame durations");
        selection.variable_frame_rate = frame_timing.get();
    }
    StepScope step(job.steps(), "plan ramps");
    return plan_ramp_job(p, selection);
}

// A plan's record: what the render would report, and the timelines when the body asks.
Json report_plan(JobContext& job, const RampJobParams& p, const PeakSelection& selection,
                 const RampJobPlan& plan, const MultiRampResult& planned,
                 std::optional<OutputReservation>& output, const std::string& clip_path) {
    Json result = report_ramp_job(p, selection, plan, planned, nullptr);
    WrittenTimelines timelines;
    if (!p.exportar.empty()) {
        export_job_timelines(job, p, selection, plan, planned, result, *output, clip_path,
                             timelines);
    }
    timelines.keep();
    return result;
}

// Checks the rendered file, lays the sound under it when asked, writes the record and the
// timelines, and only then gives the render its name. The sound comes from the source's range:
// neither the trimmed clip nor the one pass carries any.
Json deliver_render(JobContext& job, const RampJobParams& p, const PeakSelection& selection,
                    const RampJobPlan& plan, const MultiRampResult& rendered,
                    OutputReservation& output, const std::string& clip_path,
                    const SecondsRange& range) {
    {
        StepScope step(job.steps(), "check output");
        try {
            require_good_video(output.work_path(), rendered.output_seconds, selection.fps,
                               rendered.join_log, VideoRole::output);
        } catch (const BrokenVideoError&) {
            output.discard();
            throw;
        }
    }
    const bool sound_dropped =
        p.audio && !add_clip_audio(job, output, clip_path, range,
                                   ramp_job_audio_pieces(p, plan, rendered, selection.fps),
                                   rendered.output_seconds, selection.fps);
    Json result = report_ramp_job(p, selection, plan, rendered, output.text());
    WrittenTimelines timelines;
    if (!p.exportar.empty()) {
        export_job_timelines(job, p, selection, plan, rendered, result, output, clip_path,
                             timelines);
    }
    if (sound_dropped) add_notice(result, MSG_SOUND_DROPPED);
    output.publish();
    timelines.keep();
    return result;
}

// The frames engine: the range is read from the source once for the analysis and once for the
// one pass that writes the output; no trimmed clip, no pieces, no join.
Json ramp_job_in_one_pass(JobContext& job, const RampJobParams& p, const std::string& clip_path,
                          std::optional<OutputReservation>& output, const SecondsRange& range,
                          std::future<bool>& frame_timing, const StageEnds& stages) {
    TempFile standin(job, ".mp4");
    const RangeInput input =
        range_input(job, clip_path, p.source_start_frame, p.source_end_frame, p.source_fps);
    const AnalysisInput analysis_input{
        .range = &input,
        .standin_path = standin.text(),
        .expected_frames = range.duration * p.source_fps,
        // The stand-in holds the trimmed clip's frames, so it is checked as the trim is.
        .after_read = [&](const ProcessResult& run) {
            require_range_read(job, standin.path(), clip_path, range, p.source_fps, run.err);
        }};
    PeakSelection selection;
    try {
        selection = select_peaks(job, p, analysis_input, stages);
    } catch (const ProcessError& e) {
        throw_encoder_failure(job, clip_path, standin.path(), e, VideoRole::trimmed_clip,
                              MSG_TRIM_FAILED);
    }
    const RampJobPlan plan = plan_of_selection(job, p, selection, frame_timing);
    const OnePassPlan pass =
        plan_one_pass_of_job(job, standin.text(), clip_path, p, selection, plan);
    if (p.solo_plan) return report_plan(job, p, selection, plan, pass.result, output, clip_path);
    try {
        render_ramp_job_in_one_pass(job, input, selection, pass, output->work_text(), stages);
    } catch (const ProcessError& e) {
        throw_encoder_failure(job, clip_path, output->work_path(), e, VideoRole::output,
                              MSG_RAMP_RENDER_FAILED);
    }
    return deliver_render(job, p, selection, plan, pass.result, *output, clip_path, range);
}

}  // namespace

Json generate_ramp_for_clip(JobContext& job, const RampJobParams& p) {
    StepScope job_step(job.steps(), "ramp job");
    const std::string clip_path = clip_path_text(p.clip_file_path);
    // A plan writes no render, so it reserves no output name unless its timelines need the
    // name the render would have; that reservation goes with the job.
    std::optional<OutputReservation> output;
    if (!p.solo_plan || !p.exportar.empty()) {
        StepScope naming(job.steps(), "make output name");
        output.emplace(job, RENDERS_DIR(), "vimbal_", output_base(clip_path, p.custom_name));
    }
    if (is_manual(p) && !(*p.manual_end_pct > *p.manual_start_pct)) {
        throw ApplyError(MSG_MANUAL_RANGE);
    }
    // Every region of the job renders with the engine the job started with.
    const RenderEngine engine = render_engine_of(job);
    std::optional<TempFile> trimmed;
    if (engine == RenderEngine::minterpolate) trimmed.emplace(job, ".mp4");
    require_local_file(clip_path);
    const StageEnds stages = stage_ends(expected_work(job, engine, p, clip_path));
    SecondsRange range;
    std::future<bool> frame_timing;
    {
        StepScope step(job.steps(), "clip range");
        range = frames_to_seconds(p.source_start_frame, p.source_end_frame, p.source_fps);
        // Frame numbers of the clip's range count from the range's start, and the encoder
        // would start a range before the media at the media's first frame instead: every
        // marker and span would land that many frames off.
        if (p.source_start_frame < 0) {
            throw JobFailure(MSG_RANGE_BEFORE_MEDIA,
                             "range starts before the media: source_start_frame " +
                                 format_double(p.source_start_frame));
        }
        // The source's frame timing is read while the range is decoded: both only read it.
        frame_timing = std::async(std::launch::async, [&job, &clip_path, range] {
            return frame_durations_vary(job, clip_path, range.start, range.duration);
        });
    }
    if (engine == RenderEngine::frames) {
        return ramp_job_in_one_pass(job, p, clip_path, output, range, frame_timing, stages);
    }
    {
        StepScope step(job.steps(), "trim clip");
        job.enter_stage(JobStage::trimming, 0.0, stages.trim);
        ProcessResult run;
        try {
            run = _trim_clip_to_file(job, clip_path, p.source_start_frame, p.source_end_frame,
                                     p.source_fps, trimmed->text(), job.stage_sink());
        } catch (const ProcessError& e) {
            throw_encoder_failure(job, clip_path, trimmed->path(), e, VideoRole::trimmed_clip,
                                  MSG_TRIM_FAILED);
        }
        require_range_read(job, trimmed->path(), clip_path, range, p.source_fps, run.err);
    }
    PeakSelection selection = select_peaks(job, p, trimmed->text(), stages);
    const RampJobPlan plan = plan_of_selection(job, p, selection, frame_timing);
    if (p.solo_plan) {
        // The timelines follow the pieces frame for frame, so they need every piece's length.
        const MultiRampResult planned =
            plan_ramp_render(job, trimmed->text(), selection, plan, engine, !p.exportar.empty());
        return report_plan(job, p, selection, plan, planned, output, clip_path);
    }
    MultiRampResult rendered;
    try {
        rendered = render_ramp_job(job, trimmed->text(), selection, plan, output->work_text(),
                                   p.audio || !p.exportar.empty(), stages, engine);
    } catch (const ProcessError& e) {
        throw_encoder_failure(job, trimmed->text(), output->work_path(), e, VideoRole::output,
                              MSG_RAMP_RENDER_FAILED);
    }
    return deliver_render(job, p, selection, plan, rendered, *output, clip_path, range);
}

}  // namespace brindo
