#include <algorithm>
#include <cmath>

#include "engine/render/retime_internal.hpp"

namespace brindo {

RegionClock region_clock(const TimeMap& map, long long source_frames, double fps,
                         long long output_frames, double output_fps, double t1, double t4) {
    RegionClock clock{.map = map, .output_fps = output_fps};
    if (source_frames < 1 || output_frames < 2) return clock;
    // The next piece starts with the source frame at the region's end; output frame
    // `output_frames` would show it, so the clock is moved to put it exactly there.
    const double end_t = source_frames / fps;
    const double shift = map_time(map, end_t) - output_frames / output_fps;
    double from = map_time(map, std::clamp(t1, 0.0, end_t));
    double to = map_time(map, std::clamp(t4, 0.0, end_t));
    // The shift is spread over the ramp, where frames are synthesised anyway; a ramp too short
    // to take it without running backwards spreads it over the whole region instead.
    if (!(std::abs(shift) < (to - from) / 2)) {
        from = 0.0;
        to = map_time(map, end_t);
        if (!(std::abs(shift) < to / 2)) return clock;
    }
    clock.shift = shift;
    clock.ramp_from = from;
    clock.ramp_to = to;
    return clock;
}

double clock_source_time(const RegionClock& clock, long long k) {
    const double tau = k / clock.output_fps;
    double m = tau;
    if (clock.shift != 0.0 && tau > clock.ramp_from) {
        const double span = clock.ramp_to - clock.ramp_from;
        m = tau >= clock.ramp_to - clock.shift
                ? tau + clock.shift
                : (tau - clock.shift * clock.ramp_from / span) / (1.0 - clock.shift / span);
    }
    return std::max(0.0, unmap_time(clock.map, m));
}

}  // namespace brindo
