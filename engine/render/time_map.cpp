/*
 * Integrates 1/speed over a region on a fine grid, reduces the result to a few straight pieces,
 * and converts times both ways through them. Each stored number is rounded to its printed form
 * while the map is built, so the expression text and the two lookups work from equal values. The
 * lookups and the expression need a map with at least one piece.
 */
#include "engine/render/time_map.hpp"

#include <algorithm>
#include <cstdlib>

#include "engine/base/json_text.hpp"

namespace brindo {
namespace {

constexpr int TIMEMAP_GRID_POINTS = 2000;
constexpr double SLOPE_GUARD = 1e-09;
constexpr int TIMEMAP_DECIMALS = 6;

std::string fixed6(double v) {
    return format_fixed(v, TIMEMAP_DECIMALS);
}

// The value as the expression carries it.
double as_printed(double v) {
    return std::strtod(fixed6(v).c_str(), nullptr);
}

// Linear interpolation of (xs, ys) at x; xs ascending. Values outside take the end values.
double interp(double x, const std::vector<double>& xs, const std::vector<double>& ys) {
    // These two exits also keep the search below inside the table, so both j and j + 1 are valid.
    if (x <= xs.front()) return ys.front();
    if (x >= xs.back()) return ys.back();
    const auto hi = std::upper_bound(xs.begin(), xs.end(), x);
    const std::size_t j = static_cast<std::size_t>(hi - xs.begin()) - 1;
    const double slope = (ys[j + 1] - ys[j]) / (xs[j + 1] - xs[j]);
    return slope * (x - xs[j]) + ys[j];
}

}  // namespace

TimeMap build_time_map(const SpeedFn& speed, double duration_u, int breakpoints) {
    const std::vector<double> grid = linspace(0.0, duration_u, TIMEMAP_GRID_POINTS);
    const std::vector<double> speeds = speed(grid);
    std::vector<double> cumulative(grid.size(), 0.0);
    for (std::size_t i = 1; i < grid.size(); ++i) {
        // cumulative[i] is the output time reached at grid[i]; it only grows while speeds are
        // positive.
        cumulative[i] = cumulative[i - 1] +
                        (1.0 / speeds[i - 1] + 1.0 / speeds[i]) / 2.0 * (grid[i] - grid[i - 1]);
    }
    // One more knot than pieces: the last one closes the final slope and is not stored.
    const std::vector<double> knots = linspace(0.0, duration_u, breakpoints + 1);
    std::vector<double> outputs(knots.size());
    for (std::size_t j = 0; j < knots.size(); ++j)
        outputs[j] = interp(knots[j], grid, cumulative);

    TimeMap map;
    map.output_duration = cumulative.back();
    for (int j = 0; j < breakpoints; ++j) {
        // The slope is taken from unrounded values and rounded once. The guard keeps a region of
        // zero length from dividing by zero.
        const double slope =
            (outputs[j + 1] - outputs[j]) / std::max(knots[j + 1] - knots[j], SLOPE_GUARD);
        map.knots.push_back(as_printed(knots[j]));
        map.outputs.push_back(as_printed(outputs[j]));
        map.slopes.push_back(as_printed(slope));
    }
    return map;
}

std::string time_map_expr(const TimeMap& map) {
    const std::size_t n = map.knots.size();
    std::vector<std::string> pieces;
    for (std::size_t j = 0; j < n; ++j) {
        std::string piece = "(";
        piece.append(fixed6(map.outputs[j])).append("+").append(fixed6(map.slopes[j]));
        piece.append("*(T-").append(fixed6(map.knots[j])).append("))");
        pieces.push_back(std::move(piece));
    }
    // Built from the inside out: the last piece, wrapped by one test per earlier knot.
    std::string expr = pieces.back();
    // Runs from the last piece but one down to 0, leaving the lowest knot's test outermost. Three
    // pieces give if(lt(T,k1),p0,if(lt(T,k2),p1,p2)).
    for (std::size_t j = n - 1; j-- > 0;) {
        std::string wrapped = "if(lt(T,";
        wrapped.append(fixed6(map.knots[j + 1])).append("),").append(pieces[j]).append(",");
        wrapped.append(expr).append(")");
        expr = std::move(wrapped);
    }
    return expr;
}

// The test mirrors lt(T,knot), so a time exactly on a knot belongs to the piece that starts there.
// With knot 1, output 2 and slope 2, input 1.5 gives 3.
double map_time(const TimeMap& map, double input_t) {
    std::size_t j = 0;
    while (j + 1 < map.knots.size() && !(input_t < map.knots[j + 1]))
        ++j;
    return map.outputs[j] + map.slopes[j] * (input_t - map.knots[j]);
}

// Picks the piece by its output start, then inverts it: with the same piece, output 3 gives 1 + (3
// - 2) / 2 = 1.5. The slope must not be zero.
double unmap_time(const TimeMap& map, double output_t) {
    std::size_t j = 0;
    while (j + 1 < map.outputs.size() && map.outputs[j + 1] <= output_t)
        ++j;
    return map.knots[j] + (output_t - map.outputs[j]) / map.slopes[j];
}

}  // namespace brindo
