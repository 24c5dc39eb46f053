// A whole clip with any number of ramps and fast segments rendered piece by piece into a
// private temporary folder and joined by stream copy, with where each piece lands in the
// output.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/analysis/shots.hpp"
#include "engine/render/region_render.hpp"
#include "engine/render/render_engine.hpp"
#include "engine/render/render_plan.hpp"

namespace brindo {

// The most encoder passes of one assembly that may run at the same time, and the default.
// minterpolate is single-threaded, so a plain re-encode next to a ramp pass uses a core the
// ramp leaves idle (two at a time measured about 1.2x faster on two cores).
inline constexpr int MAX_PARALLEL_PASSES = 2;

// Seconds of the output file.
struct OutputSpan {
    double start = 0;
    double end = 0;
    friend bool operator==(const OutputSpan&, const OutputSpan&) = default;
};

enum class SegmentKind { normal, ramp, fast };

// One segment of the joined file as it was encoded: the source frames it shows, how it plays
// them (a fast segment at `speed`, a ramp at a varying speed) and how long its file lasts.
struct JoinedSegment {
    SegmentKind kind = SegmentKind::normal;
    long long start_frame = 0;
    long long end_frame = 0;
    double speed = 1.0;
    double seconds = 0;  // measured; the computed length when the file could not be read
    int ramp = -1;       // a ramp segment's index into the plan's ramps
    friend bool operator==(const JoinedSegment&, const JoinedSegment&) = default;
};

struct MultiRampResult {
    std::vector<OutputSpan> ramp_spans;     // one per rendered ramp (skipped ramps have none)
    std::vector<int> ramp_indices;          // the plan ramp of each rendered ramp piece
    std::vector<double> ramp_input_starts;  // input seconds where each ramp piece really starts
    std::vector<OutputSpan> fast_spans;     // one per rendered fast segment
    std::vector<InterpolationVeto> ramp_vetoes;  // why each rendered ramp piece got no frames
    bool any_sharp_fallback = false;             // some rendered ramp ran without interpolation
    double output_seconds = 0;                   // the whole output's computed length
    std::string join_log;                        // the join's standard error
    std::vector<JoinedSegment> segments;         // in output order, only when asked for
    std::vector<RegionPlan> region_plans;        // a plan's: each ramp piece's, in output order
};

struct MultiRampOptions {
    std::optional<double> output_fps{};                      // `fps` when absent or 0
    std::optional<std::vector<FrameRange>> fast_segments{};  // played at segment_fast_speed
    std::optional<double> segment_fast_speed{};              // the plan's fast_speed when absent
    // Up to MAX_PARALLEL_PASSES; the output is the same either way.
    int parallel_passes = MAX_PARALLEL_PASSES;
    std::optional<RenderEngine> engine{};  // absent: the default (the job passes its own)
    // The assembly's share of the job's progress, 0 to 1.
    WorkSink work{};
    // Called once every piece is encoded, before they are joined.
    std::function<void()> before_join{};
    // Nothing is written: the result is what rendering would report (interpolation decisions
    // still read a few frames of each slow core).
    bool plan_only = false;
    // Measure every segment file before the join, for whatever must follow the picture
    // exactly (frame rounding makes a file up to a frame longer or shorter than computed).
    // With `plan_only` the segments are listed with their computed lengths.
    bool measure_segments = false;
};

// Renders the `total_frames` frames of `video_path` (frame rate `fps`) with the plan's ramps
// and the fast segments into `out_path`. Output positions are computed from frame counts,
// speeds and the ramps' time maps, never measured. Any failure stops the call with the first
// error in piece order; the temporary folder is removed on every outcome.
MultiRampResult render_multi_ramp(JobContext& job, const std::string& video_path,
                                  long long total_frames, double fps,
                                  const std::vector<Ramp>& ramps, double slow_speed,
                                  double fast_speed, const std::string& out_path,
                                  const MultiRampOptions& options = {});

// Frames [start_frame, end_frame) of `video_path` at a constant speed, re-encoded with the
// settings every assembly segment shares so that the join can copy streams.
void _render_normal_segment(JobContext& job, const std::string& video_path, long long start_frame,
                            long long end_frame, double source_fps, double output_fps,
                            const std::string& out_path, double speed = 1.0,
                            const WorkSink& work = {});

}  // namespace brindo
