/*
 * Turns chosen moments into ramps by working in whole frames and dividing by fps only at the end.
 * The speeds and the transition and lead lengths are computed once and shared. Each moment then
 * gets its bounds from the shots around it, its six edges in one of two ways, depending on whether
 * it marks the core or the whole ramp, and a flag for cuts inside. Moments are planned without
 * looking at their neighbours, so ramps keep the order of the peaks.
 */
#include "engine/render/render_plan.hpp"

#include <algorithm>
#include <cmath>

namespace brindo {
namespace {

struct Bounds {
    long long low = 0;
    long long high = 0;
};

// The shot holding (start, end): the last shot starting at or before start and the first
// ending at or after end, taken separately so a range across a cut spans both shots.
Bounds enclosing_shot(const std::vector<FrameRange>& shots, long long total_frames, long long start,
                      long long end) {
    // With shots 0..50 and 50..90, the range 45..60 gets 0..90. A side no shot covers falls back
    // to the clip's own edge.
    std::optional<long long> shot_start;
    std::optional<long long> shot_end;
    for (const FrameRange& s : shots) {
        if (s.start <= start && (!shot_start || s.start > *shot_start)) shot_start = s.start;
        if (s.end >= end && (!shot_end || s.end < *shot_end)) shot_end = s.end;
    }
    return {.low = std::max(0LL, shot_start.value_or(0)),
            .high = std::min(total_frames, shot_end.value_or(total_frames))};
}

// A cut strictly inside the lead span; a cut at either end belongs to a neighbouring shot.
bool crosses_cut(const std::vector<FrameRange>& shots, long long lead_start, long long lead_end) {
    return std::any_of(shots.begin(), shots.end(), [&](const FrameRange& s) {
        // The first shot's start at frame 0 is the clip's beginning, not a cut.
        return s.start > 0 && lead_start < s.start && s.start < lead_end;
    });
}

}  // namespace

double slow_speed_of(double intensity) {
    return 1.0 - (intensity / 100.0) * 0.75;
}

double fast_speed_of(double intensity) {
    // The exponent holds back the low end: 25 gives 1.5, where a straight line would give 2.0.
    return 1.0 + std::pow(intensity / 100.0, 1.5) * 4.0;
}

long long transition_frames_of(double smoothness, double fps) {
    const double seconds = 0.3 + (smoothness / 100.0) * 1.2;
    // At smoothness 0 and 24 fps, 7.2 frames truncate to 7 and are raised to 8.
    return std::max(MIN_TRANSITION_FRAMES, static_cast<long long>(seconds * fps));
}

RenderPlan build_multi_render_plan(long long total_frames, double fps,
                                   const std::vector<FrameRange>& peaks, double slow_intensity,
                                   double smoothness, const MultiPlanOptions& options) {
    const double fast_intensity = options.fast_intensity.value_or(slow_intensity);
    RenderPlan plan;
    plan.region_start_frame = 0;
    plan.region_end_frame = total_frames;
    plan.slow_speed = options.core_speed_override.value_or(slow_speed_of(slow_intensity));
    plan.fast_speed = options.contrast ? fast_speed_of(fast_intensity) : 1.0;

    const long long transition = transition_frames_of(smoothness, fps);
    const long long lead =
        options.contrast ? static_cast<long long>(CONTRAST_LEAD_SECONDS * fps) : 0;
    static const std::vector<FrameRange> no_shots;
    // Both branches are const lvalues, so the reference binds without copying the list.
    const std::vector<FrameRange>& shots = options.shot_ranges ? *options.shot_ranges : no_shots;

    for (std::size_t i = 0; i < peaks.size(); ++i) {
        const long long start = peaks[i].start;
        const long long end = peaks[i].end;
        Ramp ramp;
        // Ramps past the end of a shorter curve list keep the default shape.
        if (options.curves && i < options.curves->size()) ramp.curve = (*options.curves)[i];
        const Bounds shot = enclosing_shot(shots, total_frames, start, end);

        long long lead_start = 0, down_start = 0, core_start = 0, core_end = 0, up_end = 0,
                  lead_end = 0;
        if (options.markers_are_bounds) {
            // Transitions are cut from inside the range. With 27-frame transitions, 100..121 spans
            // 21, giving 10 before and 11 after, so the core shrinks to the single point 110.
            const long long span = std::max(1LL, end - start);
            const long long before = std::min(transition, span / 2);
            const long long after = std::min(transition, span - before);
            down_start = start;
            core_start = start + before;
            // For an empty range, span is still 1 and end - after falls before the core's start;
            // the max keeps the edges in order.
            core_end = std::max(core_start, end - after);
            up_end = end;
            // Only the leads are kept inside the shot; the user's range is taken as given.
            lead_start = std::max(shot.low, start - lead);
            lead_end = std::min(shot.high, end + lead);
        } else {
            const long long room_before = std::max(0LL, start - shot.low);
            const long long room_after = std::max(0LL, shot.high - end);
            long long before = transition;
            long long after = transition;
            if (lead > 0) {
                // Short rooms give up lead frames first, then transition frames, never
                // going below the minimum transition.
                before = std::min(transition, std::max(MIN_TRANSITION_FRAMES, room_before / 2));
                // With 20 frames of room and a 27-frame transition, the ramp takes 10 and leaves
                // 10 for the lead.
                after = std::min(transition, std::max(MIN_TRANSITION_FRAMES, room_after / 2));
            }
            // The shot's edge wins over the minimum transition: with 5 frames of room, the ramp
            // down lasts 5.
            down_start = std::max(shot.low, start - before);
            core_start = start;
            core_end = end;
            up_end = std::min(shot.high, end + after);
            lead_start = std::max(shot.low, down_start - lead);
            lead_end = std::min(shot.high, up_end + lead);
        }
        ramp.t0 = lead_start / fps;
        ramp.t1 = down_start / fps;
        ramp.t2 = core_start / fps;
        ramp.t3 = core_end / fps;
        ramp.t4 = up_end / fps;
        ramp.t5 = lead_end / fps;
        // Tested over the leads too, since a cut there also falls within t0..t5.
        ramp.crosses_cut = crosses_cut(shots, lead_start, lead_end);
        plan.ramps.push_back(std::move(ramp));
    }
    return plan;
}

}  // namespace brindo
