// From chosen moments to ramps: transition, slow core and optional fast leads of each ramp,
// kept inside the shot that holds the moment, and the speeds all ramps share.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/analysis/shots.hpp"

namespace brindo {

inline constexpr long long MIN_TRANSITION_FRAMES = 8;
inline constexpr double CONTRAST_LEAD_SECONDS = 1.5;

// One ramp, all times in seconds from the clip's first frame, each a whole frame / fps:
// fast lead-in from t0, ramp down from t1, slow core t2..t3, ramp up to t4, fast lead-out
// to t5 (t0 == t1 and t4 == t5 without leads).
struct Ramp {
    double t0 = 0;
    double t1 = 0;
    double t2 = 0;
    double t3 = 0;
    double t4 = 0;
    double t5 = 0;
    bool crosses_cut = false;  // a shot cut lies strictly inside t0..t5
    std::string curve = "ease";
};

struct RenderPlan {
    long long region_start_frame = 0;  // always 0
    long long region_end_frame = 0;    // always the clip's frame count
    std::vector<Ramp> ramps;           // one per moment, in the order given
    double slow_speed = 1.0;           // core speed of every ramp
    double fast_speed = 1.0;           // speed of the fast leads, 1.0 without contrast
};

struct MultiPlanOptions {
    bool contrast = false;
    std::optional<double> fast_intensity{};  // slow_intensity when absent
    std::optional<std::vector<FrameRange>> shot_ranges{};
    std::optional<std::vector<std::string>> curves{};  // shape names by ramp position
    bool markers_are_bounds = false;  // the moments bound whole ramps, not just their cores
    std::optional<double> core_speed_override{};
};

// Intensities and smoothness are percentages 0..100. Pure arithmetic; never throws.
RenderPlan build_multi_render_plan(long long total_frames, double fps,
                                   const std::vector<FrameRange>& peaks, double slow_intensity,
                                   double smoothness, const MultiPlanOptions& options = {});

// The shared speed formulas of the user's intensities.
double slow_speed_of(double intensity);  // 1.0 at 0 down to 0.25 at 100
double fast_speed_of(double intensity);  // 1.0 at 0 up to 5.0 at 100

// max(MIN_TRANSITION_FRAMES, (0.3 + smoothness / 100 * 1.2) * fps truncated).
long long transition_frames_of(double smoothness, double fps);

}  // namespace brindo
