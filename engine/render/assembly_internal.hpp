// The assembly's pure steps: which passes to run, where their outputs land, the join list.
#pragma once

#include <string>
#include <vector>

#include "engine/render/assembly.hpp"

namespace brindo {

// One encoder pass of an assembly, in output order.
struct SegmentPass {
    SegmentKind kind = SegmentKind::normal;
    long long start_frame = 0;
    long long end_frame = 0;
    int ramp = -1;          // index into the plan's ramps for a ramp pass
    std::string file_name;  // "normal_<idx>.mp4", "ramp_<idx>.mp4", "fast_<idx>.mp4", ...
    friend bool operator==(const SegmentPass&, const SegmentPass&) = default;
};

// The passes of an assembly: ramp pieces from t0..t5 (at least one frame), fast segments as
// given, sorted stably by start, each clipped to where the previous one ended (pieces left
// empty are skipped), normal stretches in the gaps and after the last piece.
std::vector<SegmentPass> plan_segments(long long total_frames, double fps,
                                       const std::vector<Ramp>& ramps,
                                       const std::vector<FrameRange>& fast_segments);

// The concat demuxer's list: one "file '<path>'" line per segment, a single quote inside a
// path written as '\''.
std::string concat_list_text(const std::vector<std::string>& paths);

// What running one pass gave: a ramp pass's output duration and whether it interpolated.
// The region a ramp pass re-times: its frames of `video_path`, the ramp's breakpoints in the
// region's own seconds, its speeds and shape, and no in-between frames across a cut.
RegionSpec ramp_region(const std::string& video_path, const SegmentPass& pass, const Ramp& ramp,
                       double fps, double slow_speed, double fast_speed);

// The filter a normal or fast segment's encoder run applies: the source's frames as they are
// (or at the output rate), or sped up by `speed` and then picked at the output rate.
std::string segment_filter(double speed, double source_fps, double output_fps);

struct PassOutcome {
    double output_duration = 0;  // ramp passes only
    bool interpolated = true;
    InterpolationVeto veto = InterpolationVeto::none;
};

// Where every piece lands in the joined file, from the passes in output order and what each
// gave: normal pieces last their frames at `fps`, fast ones that over `segment_speed`, ramps
// what their render reported. Nothing is measured.
// How much each pass weighs in the assembly's progress: its frames, a ramp's several times
// over since each of its frames may be synthesised.
std::vector<double> pass_weights(const std::vector<SegmentPass>& passes);

MultiRampResult place_outputs(const std::vector<SegmentPass>& passes,
                              const std::vector<PassOutcome>& outcomes, double fps,
                              double segment_speed);

}  // namespace brindo
