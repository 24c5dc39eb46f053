// Planning of the developer preview: the strongest moment of a clip, judged shot by shot, and
// a single ramp around it with some context on each side.
#pragma once

#include <optional>
#include <vector>

namespace brindo {

// A stretch of frames and its mean motion energy per sample.
struct Moment {
    long long start_frame = 0;
    long long end_frame = 0;
    double score = 0;
};

// One ramp inside a region; t1..t4 are seconds from the region's first frame.
struct SingleRampPlan {
    long long region_start_frame = 0;
    long long region_end_frame = 0;  // exclusive
    double t1 = 0;                   // ramp down starts
    double t2 = 0;                   // slow core starts (the moment's start)
    double t3 = 0;                   // slow core ends (the moment's end)
    double t4 = 0;                   // ramp up ends
    double slow_speed = 1.0;
    double fast_speed = 1.0;  // 1.0 without contrast
};

// The window of at least `min_region_seconds` with the largest motion sum inside one shot's
// slices of the sample grid; the earliest window wins a tie. Throws std::invalid_argument for
// an empty shot or slices of different lengths.
Moment find_peak_region(const std::vector<double>& curve, const std::vector<int>& sample_indices,
                        double fps, double min_region_seconds = 1.0);

// The best window of every shot; the earlier shot wins a tie. Absent when no shot has two
// samples.
std::optional<Moment> find_best_peak_across_shots(const std::vector<double>& curve,
                                                  const std::vector<int>& sample_indices,
                                                  const std::vector<bool>& is_cut, double fps,
                                                  double min_region_seconds = 1.0);

// A ramp around the peak frames, clamped to the clip, with lead and trail frames of context.
// One intensity drives both speeds. Shots are not consulted.
SingleRampPlan build_render_plan(long long total_frames, double fps, long long peak_start_frame,
                                 long long peak_end_frame, double intensity, double smoothness,
                                 long long normal_lead_frames = 0,
                                 long long normal_trail_frames = 0, bool contrast = false);

}  // namespace brindo
