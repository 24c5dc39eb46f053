// Speed of a ramp as a function of region-local time, the named transition shapes, and the
// output duration of a stretch played at such a speed.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace brindo {

// Maps a transition fraction to a progress value. Every shape clamps the fraction to 0..1
// first and gives 0 at 0.
using CurveShape = std::function<double(double)>;

struct NamedCurveShape {
    std::string_view name;
    double (*shape)(double);
};

// "hold", "linear", "ease", "easein", "easeout"; names match exactly (case-sensitive).
extern const std::array<NamedCurveShape, 5> CURVE_SHAPES;
inline constexpr std::string_view DEFAULT_CURVE = "ease";

// Playback speed over local time u: `fast_speed` outside [t1, t4), a transition down on
// [t1, t2), `slow_speed` on [t2, t3) and a transition back up on [t3, t4). Zones are
// half-open and written down, core, up, so with breakpoints out of order the later zone wins.
struct SpeedFn {
    double t1 = 0;
    double t2 = 0;
    double t3 = 0;
    double t4 = 0;
    double slow_speed = 1.0;
    double fast_speed = 1.0;
    CurveShape shape;

    double operator()(double u) const;
    std::vector<double> operator()(const std::vector<double>& u) const;
};

// Looks the shape up by name now; an unknown name throws std::out_of_range whose message is
// the name in single quotes.
SpeedFn make_speed_fn(double t1, double t2, double t3, double t4, double slow_speed,
                      double fast_speed = 1.0, std::string_view curve = DEFAULT_CURVE);
// Uses the given shape as it is, without lookup.
SpeedFn make_speed_fn(double t1, double t2, double t3, double t4, double slow_speed,
                      double fast_speed, CurveShape curve);

// `num` equally spaced values from `start` to `stop`, both included (the last exactly `stop`).
std::vector<double> linspace(double start, double stop, int num);

// Output seconds of the input stretch [ta, tb]: the trapezoid rule on 1/speed over
// max(2, samples) equally spaced points. 0.0 for an empty or reversed stretch.
double _integrate_output_duration(const SpeedFn& speed, double ta, double tb, int samples = 20);

}  // namespace brindo
