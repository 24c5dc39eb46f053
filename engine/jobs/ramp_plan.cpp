/*
 * Turns the chosen peaks into timed ramps and a list of fast stretches. The ramps are built first,
 * because the local search for dull stretches has to keep clear of their cores. Stretches from
 * alternate rhythm and from fast markers end up in one list and share one speed.
 */
#include "engine/jobs/ramp_job_internal.hpp"

#include <algorithm>
#include <cmath>

#include "engine/analysis/finders.hpp"
#include "engine/render/render_plan.hpp"

namespace brindo {

RampJobPlan plan_ramp_job(const RampJobParams& p, const PeakSelection& s) {
    const bool manual = is_manual(p);
    const bool marker = p.marker_slow_ranges.has_value();
    const double slow = p.slow_intensity.get<double>();
    const double fast_intensity =
        p.fast_intensity.is_null() ? slow : p.fast_intensity.get<double>();
    RampJobPlan out;
    // Without a fast intensity the slow one stands in for it, so slow 0 with no fast value gives 0
    // and no bursts; slow 0 with fast 40 makes the cores fast bursts.
    out.ramps_are_fast = !marker && slow == 0 && fast_intensity > 0;

    MultiPlanOptions plan_options;
    plan_options.contrast = p.contrast;
    if (!p.fast_intensity.is_null()) plan_options.fast_intensity = fast_intensity;
    plan_options.shot_ranges = s.shot_ranges;
    // The selection's shapes come first: when a marker range was dropped, the list in the body no
    // longer lines up with the peaks.
    if (marker) plan_options.curves = s.marker_curves ? s.marker_curves : p.ramp_curves;
    plan_options.markers_are_bounds = marker;
    if (out.ramps_are_fast) plan_options.core_speed_override = fast_speed_of(fast_intensity);
    out.plan =
        build_multi_render_plan(s.total_frames, s.fps, s.peaks, slow, p.smoothness, plan_options);

    if (p.alternate_rhythm && !manual && !marker) {
        if (s.used_ai) {
            MarkerClamps not_markers;  // the model's choices, not the user's: nothing to tell
            for (const FrameRange& r : s.ai_fast_segments) {
                if (const auto kept = clamp_to_clip(r, s.total_frames, not_markers))
                    out.fast_segments.push_back(*kept);
            }
        } else {
            // The span from t1 to t4 of each ramp is closed to the search, held within the clip.
            // Halves round to even: 2.5 s at 25 fps is 62.5, so frame 62.
            std::vector<FrameRange> excluded;
            for (const Ramp& r : out.plan.ramps) {
                excluded.push_back(
                    {std::max(0LL, static_cast<long long>(std::nearbyint(r.t1 * s.fps))),
                     std::min(s.total_frames,
                              static_cast<long long>(std::nearbyint(r.t4 * s.fps)))});
            }
            out.fast_segments =
                find_fast_segments(s.raw_curve, s.sample_indices, s.is_cut, s.fps, excluded);
        }
    }
    const bool marker_fast = p.marker_fast_ranges && !p.marker_fast_ranges->empty();
    // Starts from what happened to the slow ranges; the loop below adds the fast ones to the same
    // flags.
    out.marker_clamps = s.marker_clamps;
    if (marker_fast) {
        for (const FrameRange& r : *p.marker_fast_ranges) {
            if (const auto kept = clamp_to_clip(r, s.total_frames, out.marker_clamps))
                out.fast_segments.push_back(*kept);
        }
    }
    out.segment_fast_speed =
        p.alternate_rhythm || marker_fast ? fast_speed_of(fast_intensity) : 1.0;
    return out;
}

}  // namespace brindo
