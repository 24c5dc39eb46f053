// The ramp job's stages, which tests reach one by one: select -> plan -> render -> report.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <filesystem>

#include "engine/jobs/ramp_job.hpp"
#include "engine/jobs/timeline_files.hpp"
#include "engine/render/assembly.hpp"
#include "engine/render/frame_map.hpp"
#include "engine/render/one_pass.hpp"
#include "engine/render/render_engine.hpp"
#include "engine/render/render_plan.hpp"
#include "engine/sys/process.hpp"

namespace brindo {

// What a ramp job will do, as far as it is known before the trim: the range's frames, their
// size in pixels, whether the analysis measures motion (analysed mode) or only looks for cuts,
// and the render engine.
struct RampJobWork {
    double frames = 0;
    double pixels = 0;
    bool motion_analysis = false;
    RenderEngine engine = RenderEngine::frames;
    unsigned cores = 0;  // of the machine; 0 when unknown
};

// Where each stage of the job ends, as a fraction of the whole job; by default, about what a
// 1280x720 clip in analysed mode gives.
struct StageEnds {
    double trim = 0.31;
    double analysis = 0.37;
    double choice = 0.375;
    double render = 0.994;
    double join = 0.998;
};

// The stages weighed by what they are expected to cost for `work`, so that the pace of the
// first stages says how long the rest will take.
StageEnds stage_ends(const RampJobWork& work);

// Manual mode: both percentages were given.
bool is_manual(const RampJobParams& params);

// A marker range (or a Turbo fast segment) cut to the frames the trimmed clip has, or absent
// when it lies wholly outside them: frames past the clip's end would be rendered as nothing,
// yet reported as seconds past the end of the file. What was cut is noted in `clamps`.
std::optional<FrameRange> clamp_to_clip(const FrameRange& r, long long total_frames,
                                        MarkerClamps& clamps);

// Where the analysis reads the clip's range: the trimmed clip (a path), or the source range
// itself, read once by read_range, which leaves the stand-in of the trimmed clip behind; the
// rate and frame count then come from the stand-in. `after_read` checks the read (the
// decoder's run) before the stand-in is used.
struct AnalysisInput {
    std::string trimmed_path{};
    const RangeInput* range = nullptr;
    std::string standin_path{};
    double expected_frames = 0;
    std::function<void(const ProcessResult&)> after_read{};
};

// Chooses the peaks on the clip's range: the manual range, the marker ranges, Turbo, or the
// mode's local finder; raises the user messages for clips too short or without moments.
PeakSelection select_peaks(JobContext& job, const RampJobParams& params, const AnalysisInput& input,
                           const StageEnds& stages = {});
inline PeakSelection select_peaks(JobContext& job, const RampJobParams& params,
                                  const std::string& trimmed_path, const StageEnds& stages = {}) {
    return select_peaks(job, params, AnalysisInput{.trimmed_path = trimmed_path}, stages);
}

// What planning leaves for the render and the report.
struct RampJobPlan {
    RenderPlan plan;
    bool ramps_are_fast = false;  // no slow intensity but a fast one: cores are fast bursts
    std::vector<FrameRange> fast_segments;
    double segment_fast_speed = 1.0;
    MarkerClamps marker_clamps;  // of the slow and the fast marker ranges
};

// Ramps with their times and speeds, and the fast stretches (alternate rhythm, fast markers).
RampJobPlan plan_ramp_job(const RampJobParams& params, const PeakSelection& selection);

// Renders the plan over the trimmed clip into `output_path`; with `measure_segments` the
// result also tells how long each joined segment really lasts.
// `engine` absent: the default engine.
MultiRampResult render_ramp_job(JobContext& job, const std::string& trimmed_path,
                                const PeakSelection& selection, const RampJobPlan& plan,
                                const std::string& output_path, bool measure_segments = false,
                                const StageEnds& stages = {},
                                std::optional<RenderEngine> engine = std::nullopt);

// What render_ramp_job would report for the same plan, without rendering; with
// `list_segments` also the segments with their computed lengths.
MultiRampResult plan_ramp_render(JobContext& job, const std::string& trimmed_path,
                                 const PeakSelection& selection, const RampJobPlan& plan,
                                 std::optional<RenderEngine> engine = std::nullopt,
                                 bool list_segments = false);

// The frames engine's plan of the whole output, from the stand-in read_range left of the
// range; its result is what the record reports, with or without a render, and lists every
// segment.
OnePassPlan plan_one_pass_of_job(JobContext& job, const std::string& standin,
                                 const std::string& clip_path, const RampJobParams& params,
                                 const PeakSelection& selection, const RampJobPlan& plan);

// Writes the planned output in one pass over the range, in stage "renderizando".
void render_ramp_job_in_one_pass(JobContext& job, const RangeInput& input,
                                 const PeakSelection& selection, const OnePassPlan& pass,
                                 const std::string& output_path, const StageEnds& stages);

// Short Spanish sentences on what the job did differently from what was asked, in a fixed
// order: marker ranges cut or dropped, no dull stretch found, variable frame durations, ramps
// rendered without in-between frames. Empty when there is nothing to say.
std::vector<std::string> ramp_job_notices(const RampJobParams& params,
                                          const PeakSelection& selection, const RampJobPlan& plan,
                                          const MultiRampResult& rendered);

// What "detalle" holds: the analysis samples and motion values (analysed mode; empty lists
// otherwise), the cut frames, each ramp's t0..t5 as frames of the trimmed clip with its speeds
// and curve, each fast stretch's frames and speed, and with beat-locked cores the beats
// ("pulsos"). Frames are seconds times the clip's rate, rounded half to even. Then the output's
// length in seconds and its speed over output time, as [seconds, speed] points from 0 to that
// length (four decimals), for drawing.
Json ramp_job_detail(const PeakSelection& selection, const RampJobPlan& plan,
                     const MultiRampResult& rendered);

// The result record: where every ramp and fast stretch lies in seconds of the rendered file,
// from the plan and what the assembly rendered, and last the notices under "avisos" when there
// are any, and "detalle" just before them when the body asked for it. Touches no file.
// `render_path` is text, or null for a plan without a render.
Json report_ramp_job(const RampJobParams& params, const PeakSelection& selection,
                     const RampJobPlan& plan, const MultiRampResult& rendered,
                     const Json& render_path);

// The body's "exportar": each known format name once, in the order given. Anything else (an
// unknown name, a value that is not text, a value that is not a list) fails with the user's
// sentence naming it.
std::vector<std::string> timeline_formats_from(const Json& value);

// The pieces of `rendered` (its segments, listed) with the time map each ramp piece followed.
std::vector<RenderedPiece> rendered_pieces(const RenderPlan& plan, const MultiRampResult& rendered,
                                           double fps, double output_fps);

// The timeline of a ramp job: the source file from the job's range, re-timed frame for frame
// as the pieces were rendered, with a marker per ramp and fast stretch of `record`. Reads the
// source file's size and length.
TimelinePlan ramp_timeline_plan(const RampJobParams& params, const PeakSelection& selection,
                                const RampJobPlan& plan, const MultiRampResult& rendered,
                                const Json& record, const std::string& name,
                                const std::string& source_path);

// The timeline files of one job, written beside its render under the render's name with each
// format's extension. They are removed again when the object goes, unless kept: a job that
// fails after writing them leaves nothing of them behind.
class WrittenTimelines {
  public:
    WrittenTimelines() = default;
    ~WrittenTimelines();
    WrittenTimelines(const WrittenTimelines&) = delete;
    WrittenTimelines& operator=(const WrittenTimelines&) = delete;
    // Writes every file, each atomically; the record's "exportados": format -> path.
    Json write(const std::vector<std::string>& formats, const TimelinePlan& plan,
               const std::filesystem::path& render_path);
    void keep() { kept_ = true; }

  private:
    std::vector<std::filesystem::path> paths_;
    bool kept_ = false;
};

// Sets `key` in the record after every key it has but "avisos", which stays last.
void add_before_notices(Json& record, const std::string& key, Json value);

}  // namespace brindo
