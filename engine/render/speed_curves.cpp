/*
 * Supplies the arithmetic of a speed ramp: five clamped easing shapes, a function that blends two
 * speeds through one of them, and a trapezoid sum of 1/speed that turns input time into output
 * time. A shape given by name is resolved once in make_speed_fn, so evaluating a SpeedFn involves
 * no lookup. The duration sum samples that function at the points linspace lays out.
 */
#include "engine/render/speed_curves.hpp"

#include <algorithm>
#include <stdexcept>

#include "engine/base/utf8.hpp"

namespace brindo {
namespace {

double clamp01(double f) {
    return std::clamp(f, 0.0, 1.0);
}

// Gives 0 for every fraction below 1, so a ramp keeps its starting speed through the transition
// and jumps when the next zone takes over.
double hold(double f) {
    return clamp01(f) < 1.0 ? 0.0 : 1.0;
}
double linear(double f) {
    return clamp01(f);
}
// Smoothstep, flat at both ends: 0.25 gives 0.0625 * 2.5 = 0.15625, and 0.5 gives 0.5.
double ease(double f) {
    f = clamp01(f);
    return f * f * (3.0 - 2.0 * f);
}
// Moves fastest at the start: 0.25 gives 1 - 0.75 * 0.75 = 0.4375, where easeout gives 0.0625.
double easein(double f) {
    f = clamp01(f);
    return 1.0 - (1.0 - f) * (1.0 - f);
}
double easeout(double f) {
    f = clamp01(f);
    return f * f;
}

// Keeps a transition of zero length from dividing by zero.
constexpr double MIN_TRANSITION_SECONDS = 1e-06;

}  // namespace

const std::array<NamedCurveShape, 5> CURVE_SHAPES = {{
    {.name = "hold", .shape = hold},
    {.name = "linear", .shape = linear},
    {.name = "ease", .shape = ease},
    {.name = "easein", .shape = easein},
    {.name = "easeout", .shape = easeout},
}};

double SpeedFn::operator()(double u) const {
    double speed = fast_speed;
    if (t1 <= u && u < t2) {
        const double d = std::max(MIN_TRANSITION_SECONDS, t2 - t1);
        // With fast 1, slow 0.25, t1 = 1, t2 = 2 and ease, u = 1.5 gives 1 - 0.75 * 0.5 = 0.625.
        speed = fast_speed + (slow_speed - fast_speed) * shape((u - t1) / d);
    }
    if (t2 <= u && u < t3) speed = slow_speed;
    if (t3 <= u && u < t4) {
        const double d = std::max(MIN_TRANSITION_SECONDS, t4 - t3);
        speed = slow_speed + (fast_speed - slow_speed) * shape((u - t3) / d);
    }
    return speed;
}

std::vector<double> SpeedFn::operator()(const std::vector<double>& u) const {
    std::vector<double> speeds(u.size());
    std::transform(u.begin(), u.end(), speeds.begin(), [this](double x) { return (*this)(x); });
    return speeds;
}

SpeedFn make_speed_fn(double t1, double t2, double t3, double t4, double slow_speed,
                      double fast_speed, std::string_view curve) {
    const auto it = std::find_if(CURVE_SHAPES.begin(), CURVE_SHAPES.end(),
                                 [&](const NamedCurveShape& s) { return s.name == curve; });
    if (it == CURVE_SHAPES.end()) throw std::out_of_range("'" + quoted_text(curve) + "'");
    return make_speed_fn(t1, t2, t3, t4, slow_speed, fast_speed, CurveShape(it->shape));
}

SpeedFn make_speed_fn(double t1, double t2, double t3, double t4, double slow_speed,
                      double fast_speed, CurveShape curve) {
    return SpeedFn{.t1 = t1,
                   .t2 = t2,
                   .t3 = t3,
                   .t4 = t4,
                   .slow_speed = slow_speed,
                   .fast_speed = fast_speed,
                   .shape = std::move(curve)};
}

std::vector<double> linspace(double start, double stop, int num) {
    std::vector<double> values(std::max(0, num));
    if (num <= 0) return values;
    const double step = num > 1 ? (stop - start) / (num - 1) : 0.0;
    for (int i = 0; i < num; ++i)
        values[i] = start + i * step;
    // start + i * step can round to just beside stop, so the last value is set outright.
    if (num > 1) values.back() = stop;
    return values;
}

double _integrate_output_duration(const SpeedFn& speed, double ta, double tb, int samples) {
    if (tb <= ta) return 0.0;
    const std::vector<double> times = linspace(ta, tb, std::max(2, samples));
    const std::vector<double> speeds = speed(times);
    double total = 0.0;
    for (std::size_t i = 0; i + 1 < times.size(); ++i) {
        // 1/speed is output seconds per input second: 0.1 s between speeds 1 and 0.5 adds (1 + 2)
        // / 2 * 0.1 = 0.15 s. Speeds must not be zero.
        total += (1.0 / speeds[i] + 1.0 / speeds[i + 1]) / 2.0 * (times[i + 1] - times[i]);
    }
    return total;
}

}  // namespace brindo
