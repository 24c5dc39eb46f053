// The ramp job's stages, which tests reach one by one: select -> plan -> render -> report.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/jobs/ramp_job.hpp"
#include "engine/render/assembly.hpp"
#include "engine/render/render_engine.hpp"
#include "engine/render/render_plan.hpp"

namespace brindo {

// What a ramp job will do, as far as it is known before the trim: the range's frames, their
// size in pixels, whether the analysis measures motion (analysed mode) or only looks for cuts,
// and the render engine.
struct RampJobWork {
    double frames = 0;
    double pixels = 0;
    bool motion_analysis = false;
    RenderEngine engine = RenderEngine::frames;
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

// Chooses the peaks on the trimmed clip: the manual range, the marker ranges, Turbo, or the
// mode's local finder; raises the user messages for clips too short or without moments.
PeakSelection select_peaks(JobContext& job, const RampJobParams& params,
                           const std::string& trimmed_path, const StageEnds& stages = {});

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
MultiRampResult render_ramp_job(JobContext& job, const std::string& trimmed_path,
                                const PeakSelection& selection, const RampJobPlan& plan,
                                const std::string& output_path, bool measure_segments = false,
                                const StageEnds& stages = {});

// What render_ramp_job would report for the same plan, without rendering.
MultiRampResult plan_ramp_render(JobContext& job, const std::string& trimmed_path,
                                 const PeakSelection& selection, const RampJobPlan& plan);

// Short Spanish sentences on what the job did differently from what was asked, in a fixed
// order: marker ranges cut or dropped, no dull stretch found, variable frame durations, ramps
// rendered without in-between frames. Empty when there is nothing to say.
std::vector<std::string> ramp_job_notices(const RampJobParams& params,
                                          const PeakSelection& selection, const RampJobPlan& plan,
                                          const MultiRampResult& rendered);

// What "detalle" holds: the analysis samples and motion values (analysed mode; empty lists
// otherwise), the cut frames, each ramp's t0..t5 as frames of the trimmed clip with its speeds
// and curve, each fast stretch's frames and speed, and with beat-locked cores the beats
// ("pulsos"). Frames are seconds times the clip's rate, rounded half to even.
Json ramp_job_detail(const PeakSelection& selection, const RampJobPlan& plan);

// The result record: where every ramp and fast stretch lies in seconds of the rendered file,
// from the plan and what the assembly rendered, and last the notices under "avisos" when there
// are any, and "detalle" just before them when the body asked for it. Touches no file.
// `render_path` is text, or null for a plan without a render.
Json report_ramp_job(const RampJobParams& params, const PeakSelection& selection,
                     const RampJobPlan& plan, const MultiRampResult& rendered,
                     const Json& render_path);

}  // namespace brindo
