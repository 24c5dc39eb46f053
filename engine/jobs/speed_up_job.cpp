#include "engine/jobs/speed_up_job.hpp"

#include "engine/base/steps.hpp"
#include "engine/jobs/clip_audio.hpp"
#include "engine/jobs/job_common.hpp"
#include "engine/jobs/output_check.hpp"
#include "engine/render/speed_up.hpp"
#include "engine/sys/job_progress.hpp"
#include "engine/sys/media_probe.hpp"

namespace brindo {
namespace {

// Of the job's progress: the probes and the encoder's start-up, which show no progress of
// their own (without a share for them, a job of a few seconds estimated its time left over
// twice too long at a tenth), then the encoder's work; the check of the output takes the rest.
constexpr double SPEED_UP_RENDER_START = 0.04;
constexpr double SPEED_UP_RENDER_END = 0.98;

// A broken render that the range explains: one that starts past the end of the file, or one
// too short to leave a single frame at the speed, gives nothing to check. Other breakage
// (the disk, the encoder) is left as it was found.
void explain_empty_render(const BrokenVideoError& broken, double available_seconds,
                          double expected_frames) {
    const std::string what = broken.what();
    if (what.starts_with(MSG_DISK_FULL_OUTPUT)) return;
    if (available_seconds <= 0.0) throw JobFailure(MSG_RANGE_OUTSIDE_MEDIA, what);
    if (expected_frames < 1.0) throw JobFailure(MSG_RANGE_TOO_SHORT_FOR_SPEED, what);
}

}  // namespace

std::string generate_hyperlapse_for_clip(JobContext& job, const Json& clip_path,
                                         const Json& start_frame, const Json& end_frame,
                                         const Json& fps, const Json& speed,
                                         const Json& custom_name, bool audio,
                                         std::vector<std::string>* notices) {
    StepScope step(job.steps(), "speed-up job");
    const std::string path = clip_path_text(clip_path);
    // Checked before anything is created: an impossible speed must cost the user nothing.
    if (speed.is_number() && !is_playable_speed(speed.get<double>())) {
        throw ApplyError(MSG_SPEED_OUT_OF_RANGE);
    }

    std::optional<OutputReservation> output;
    {
        StepScope naming(job.steps(), "make output name");
        output.emplace(job, RENDERS_DIR(), "vimbal_hyperlapse_", output_base(path, custom_name));
    }
    const SecondsRange range = frames_to_seconds(number_value(start_frame, "source_start_frame"),
                                                 number_value(end_frame, "source_end_frame"),
                                                 number_value(fps, "source_fps"));
    if (!speed.is_number()) throw std::invalid_argument("hyperlapse_speed must be a number");
    require_local_file(path);
    ProcessResult run;
    {
        StepScope render(job.steps(), "render speed-up");
        job.enter_stage(JobStage::rendering, SPEED_UP_RENDER_START, SPEED_UP_RENDER_END);
        try {
            // Frame numbers count from the first video frame, which may lie after where the
            // encoder's seek counts from.
            const StreamStarts starts = probe_stream_starts(job, path);
            const double seek = video_seek_seconds(range.start, fps.get<double>(), starts);
            run = render_speed_up(job, path, seek, range.duration, speed, output->work_text(), fps,
                                  seek_needs_decoding(seek, starts), job.stage_sink());
        } catch (const ProcessError& e) {
            throw_encoder_failure(job, path, output->work_path(), e, VideoRole::output,
                                  MSG_SPEED_UP_FAILED);
        }
    }
    const double available = available_seconds(job, path, range.start, range.duration);
    const double expected = available / speed.get<double>();
    // The fps filter fixes the output rate; without it the file's own rate counts.
    const std::optional<double> rate = fps.is_number() && fps.get<double>() != 0.0
                                           ? std::optional(fps.get<double>())
                                           : std::nullopt;
    {
        StepScope check(job.steps(), "check output");
        job.enter_stage(JobStage::joining, SPEED_UP_RENDER_END, 1.0);
        try {
            require_good_video(output->work_path(), expected, rate, run.err, VideoRole::output);
        } catch (const BrokenVideoError& e) {
            output->discard();
            explain_empty_render(e, available, expected * fps.get<double>());
            throw;
        }
    }
    if (audio && !add_clip_audio(job, *output, path, range,
                                 {constant_speed_audio(range.duration, speed.get<double>(),
                                                       output->work_text(), rate)},
                                 expected, rate)) {
        if (notices) notices->emplace_back(MSG_SOUND_DROPPED);
    }
    output->publish();
    return output->text();
}

Json speed_up_job(JobContext& job, const Json& body) {
    const Json& clip = required_field(body, "clip_file_path");
    const Json& start = required_field(body, "source_start_frame");
    const Json& end = required_field(body, "source_end_frame");
    const Json& fps = required_field(body, "source_fps");
    const Json& speed = required_field(body, "hyperlapse_speed");
    std::vector<std::string> notices;
    const std::string path = generate_hyperlapse_for_clip(job, clip, start, end, fps, speed,
                                                          optional_field(body, "custom_name"),
                                                          wants_audio(body), &notices);
    Json result = Json::object();
    result["render_path"] = path;
    result["ramps"] = Json::array();
    result["fast_segments"] = Json::array();
    for (const std::string& notice : notices)
        add_notice(result, notice);
    return result;
}

}  // namespace brindo
