// One region of a file re-timed by a continuously varying speed in a single encoder pass:
// optional motion interpolation, a piecewise-linear time map, then the output frame rate.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "engine/render/motion_veto.hpp"
#include "engine/render/render_engine.hpp"
#include "engine/render/retime.hpp"
#include "engine/render/speed_curves.hpp"
#include "engine/render/time_map.hpp"
#include "engine/sys/media_probe.hpp"

namespace brindo {

inline constexpr int MAX_INTERP_FACTOR = 6;

struct RegionRenderOptions {
    std::optional<RenderEngine> engine{};  // absent: the default (the job passes its own)
    WorkSink work{};                       // the region's share of the job's progress, 0 to 1
    RetimeProgress progress{};     // output frames done out of the region's (frame-by-frame stage)
    StreamStarts source_starts{};  // where the source's streams begin; default: together
};

// Why a region that could have had in-between frames got none.
enum class InterpolationVeto {
    none,             // interpolated, or nothing plays slow enough to need it
    not_allowed,      // the caller forbade it (the region crosses a cut)
    too_much_motion,  // the slow core moves more than the engine follows (motion_veto.hpp)
    too_few_frames,   // fewer than MIN_INTERPOLATION_FRAMES source frames to interpolate between
};

// minterpolate writes nothing at all for a region of fewer source frames than this, so such
// a region is retimed by repeating its frames instead.
inline constexpr long long MIN_INTERPOLATION_FRAMES = 3;

struct RegionRenderResult {
    double output_duration = 0;  // seconds, from the time map
    bool interpolated = false;   // whether in-between frames were synthesised
    InterpolationVeto veto = InterpolationVeto::none;
};

// One region to re-time: frames [start_frame, end_frame) of `video_path` at `fps`, with its
// ramp's breakpoints t1..t4 in seconds from the region's first frame, its speeds and shape,
// and whether in-between frames are allowed at all (not across a cut).
struct RegionSpec {
    std::string video_path;
    long long start_frame = 0;
    long long end_frame = 0;
    double fps = 0;
    double t1 = 0, t2 = 0, t3 = 0, t4 = 0;
    double slow_speed = 1.0;
    double fast_speed = 1.0;
    bool allow_interpolation = true;
    std::string curve = std::string(DEFAULT_CURVE);
    double duration() const { return (end_frame - start_frame) / fps; }
};

// A region as planned, once: everything its render and its report need.
struct RegionPlan {
    SpeedFn speed;                  // over the region's own seconds
    TimeMap time_map;               // where each source moment plays, and the output's length
    double minimum_speed = 1.0;     // the slowest probed speed, never below the floor
    double interpolation_rate = 0;  // in-between frames per second when interpolated
    bool interpolated = false;      // the verdict: in-between frames are made
    InterpolationVeto veto = InterpolationVeto::none;  // why not, when they could have been
    double output_duration = 0;                        // seconds, from the time map
    RegionRenderResult result() const { return {output_duration, interpolated, veto}; }
};

// The region's timing alone: its speed function, time map, minimum speed and the rate it
// would be interpolated at, with no verdict (not interpolated). Throws std::out_of_range for
// an unknown curve name.
RegionPlan region_timing(const RegionSpec& region);

// Plans the region: its speed function and time map, its minimum speed and the interpolation
// verdict, judged as `engine` would render it (which reads a few frames of the slow core to
// measure their motion). Throws std::out_of_range for an unknown curve name.
RegionPlan plan_region(JobContext& job, const RegionSpec& region, RenderEngine engine);

// Renders the planned region into `out_path` (see render_variable_speed_region).
RegionRenderResult render_region(JobContext& job, const RegionSpec& region, const RegionPlan& plan,
                                 const std::string& out_path,
                                 std::optional<double> output_fps = std::nullopt,
                                 const RegionRenderOptions& options = {});

// What render_variable_speed_region would report for the same arguments, without rendering:
// the time map's duration and the interpolation decision (which reads a few frames of the
// slow core to measure their motion, judged by `engine`; absent: the default engine).
RegionRenderResult plan_variable_speed_region(JobContext& job, const std::string& video_path,
                                              long long region_start_frame,
                                              long long region_end_frame, double fps, double t1,
                                              double t2, double t3, double t4, double slow_speed,
                                              double fast_speed, bool allow_interpolation = true,
                                              std::string_view curve = DEFAULT_CURVE,
                                              std::optional<RenderEngine> engine = std::nullopt);

// Renders frames [region_start_frame, region_end_frame) of `video_path` (frame rate `fps`)
// into `out_path`; t1..t4 are seconds from the region's first frame. `output_fps` absent or
// 0 means `fps`. Interpolation runs only when allowed, when some part of the region plays
// below 0.95x and when the slow core moves no more than the engine follows
// (motion_allows_interpolation).
// The "minterpolate" engine runs one encoder pass with that filter; the "frames" engine makes
// the same number of frames at the same times with retime_frames, and a region without
// interpolation runs the plain encoder pass under either engine.
// `options.source_starts` says where the file's streams begin (probe_stream_starts) when its
// first video frame may lie after the point the encoder's seek counts from; the default, for
// files made by the encoder itself, seeks as if it did not. Frame numbers count from the
// first frame.
// Throws ProcessError when the encoder fails, std::out_of_range for an unknown curve name.
RegionRenderResult render_variable_speed_region(
    JobContext& job, const std::string& video_path, long long region_start_frame,
    long long region_end_frame, double fps, double t1, double t2, double t3, double t4,
    double slow_speed, double fast_speed, const std::string& out_path,
    std::optional<double> output_fps = std::nullopt, bool allow_interpolation = true,
    std::string_view curve = DEFAULT_CURVE, const RegionRenderOptions& options = {});

// Typical frame-to-frame motion, in full-resolution pixels, of the stretch starting at
// `start_t` seconds: the median over up to `max_samples` frame pairs of the 90th percentile
// of the Farneback flow magnitude. 0.0 when the file cannot be read.
double estimate_frame_displacement(const std::string& video_path, double start_t, double duration_t,
                                   int max_samples = 12);

// The same estimate with the full width it is scaled to (the file's, or ANALYSIS_WIDTH when
// the file reports none; 0 when it cannot be opened).
struct FrameDisplacement {
    double px = 0;
    double frame_width = 0;
};
FrameDisplacement measure_frame_displacement(const std::string& video_path, double start_t,
                                             double duration_t, int max_samples = 12);

// The setpts time map for input time T in seconds of the region: `breakpoints` straight
// pieces through the integral of 1/speed, as nested if(lt(T,...)) text with six-decimal
// numbers, plus the region's output duration.
std::pair<std::string, double> _build_timemap_expr(const SpeedFn& speed, double duration_u,
                                                   int breakpoints = TIMEMAP_BREAKPOINTS);

}  // namespace brindo
