// The region render's decisions, which tests check one by one.
#pragma once

#include <string>
#include <utility>

#include "engine/render/speed_curves.hpp"
#include "engine/sys/job_context.hpp"

namespace brindo {

// Lowest probed speed over [0, duration_u], never below the 0.05 speed floor.
double probe_minimum_speed(const SpeedFn& speed, double duration_u);

// In-between frame rate multiple for a minimum speed: ceil(1 / speed) within 2..6.
int interpolation_factor(double minimum_speed);

// Where the displacement is measured: the slow core (t2..t3, region-local) clipped to the
// region, at least 0.4 s long. Returns (start seconds in the file, length in seconds).
std::pair<double, double> slow_window(double start_t, double t2, double t3, double duration_u);

// The filters that place a region's frames by its time map and pick them at `out_rate`, as the
// region's encoder run applies them after any in-between frames.
std::string retime_filter(const TimeMap& map, double out_rate);

// How many frames the minterpolate command writes for a region of `video_path` that starts
// at `start_t` and lasts `duration_u` seconds, with in-between frames at `interp_rate` and
// the setpts `timemap`, at `out_rate`: the same filters run on a corner of each frame.
long long count_interpolated_frames(JobContext& job, const std::string& video_path, double start_t,
                                    double duration_u, double interp_rate,
                                    const std::string& timemap, double out_rate);

}  // namespace brindo
