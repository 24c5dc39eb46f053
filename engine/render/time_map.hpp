// A region's time map: where each input moment lands in the output, as straight pieces through
// the integral of 1/speed. The encoder's setpts expression is printed from it, and the
// frame-by-frame stages, the sound and the timelines read the same numbers, never the text.
#pragma once

#include <string>
#include <vector>

#include "engine/render/speed_curves.hpp"

namespace brindo {

inline constexpr int TIMEMAP_BREAKPOINTS = 24;

// Piece j maps input T in [knots[j], knots[j+1]) to outputs[j] + slopes[j] * (T - knots[j]);
// the last piece runs on past the last knot. Every number is held as the expression prints it
// (six decimals), so what is computed here is what the encoder computes.
struct TimeMap {
    std::vector<double> knots;    // input seconds where each piece starts
    std::vector<double> outputs;  // output seconds at each knot
    std::vector<double> slopes;   // output seconds per input second along each piece
    double output_duration = 0;   // of the whole region, from the integral itself
};

// `breakpoints` equal pieces over [0, duration_u] of the trapezoid integral of 1/speed.
TimeMap build_time_map(const SpeedFn& speed, double duration_u,
                       int breakpoints = TIMEMAP_BREAKPOINTS);

// The setpts expression: nested if(lt(T,...)) tests with six-decimal numbers.
std::string time_map_expr(const TimeMap& map);

double map_time(const TimeMap& map, double input_t);
// The input time the map sends to `output_t` (the map rises steadily).
double unmap_time(const TimeMap& map, double output_t);

}  // namespace brindo
