// Local moment finders on the sample grid: action peaks, camera-movement peaks and
// low-motion stretches. Every measure is relative to the moment's own shot, and no moment
// crosses a cut.
#pragma once

#include <vector>

#include "engine/analysis/shots.hpp"

namespace brindo {

// Parameters of the action peak finder; callers override fields by name.
struct PeakOptions {
    double min_region_seconds = 1.0;       // length of the scoring window
    double min_separation_seconds = 10.0;  // least normal-speed gap between two moments
    double score_threshold_factor = 2.0;   // least window mean / shot mean a moment needs
    int max_peaks = 8;                     // most moments the greedy selection takes
};

// Parameters of the camera-movement peak finder.
struct CameraPeakOptions {
    double min_region_seconds = 1.5;
    double min_separation_seconds = 8.0;
    double score_threshold_factor = 1.5;
    double uniformity_relative_max = 0.85;  // greatest window / shot uniformity allowed
    int max_peaks = 6;
};

// Parameters of the low-motion finder (its exclusions are a required argument).
struct FastSegmentOptions {
    double min_duration_seconds = 3.0;
    double score_threshold_factor = 0.6;  // low: energy below this fraction of the shot mean
    double min_separation_seconds = 5.0;
    int max_segments = 6;
};

// Scoring window in samples for a length in seconds: at least 1; e.g. 10 for 1 s at 30 fps.
int window_samples(double seconds, double fps);

// Seconds as whole frames, truncated: 10 s at 29.97 fps is 299 frames.
long long separation_frames(double seconds, double fps);

// Windows whose mean energy stands out against their shot's mean, best first, kept apart by
// the separation; when none reaches the threshold, the best window alone. Sorted by start;
// empty only when no shot is longer than the window.
std::vector<FrameRange> find_all_peaks(const std::vector<double>& curve,
                                       const std::vector<int>& sample_indices,
                                       const std::vector<bool>& is_cut, double fps,
                                       const PeakOptions& options = {});

// As find_all_peaks, but a moment whose movement is less evenly spread than its shot's usual
// (relative uniformity above the maximum) is passed over, so a lone subject crossing a still
// shot does not count as camera movement.
std::vector<FrameRange> find_camera_movement_peaks(const std::vector<double>& curve,
                                                   const std::vector<double>& uniformity,
                                                   const std::vector<int>& sample_indices,
                                                   const std::vector<bool>& is_cut, double fps,
                                                   const CameraPeakOptions& options = {});

// Stretches of sustained low energy inside one shot, outside `excluded_ranges` (a frame f
// is excluded when lo <= f < hi), longest first, kept apart by the separation. Sorted by
// start; possibly empty.
std::vector<FrameRange> find_fast_segments(const std::vector<double>& curve,
                                           const std::vector<int>& sample_indices,
                                           const std::vector<bool>& is_cut, double fps,
                                           const std::vector<FrameRange>& excluded_ranges,
                                           const FastSegmentOptions& options = {});

}  // namespace brindo
