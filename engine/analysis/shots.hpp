// Shots (sample positions) and shot ranges (frame numbers) from cut flags, and smoothing.
#pragma once

#include <compare>
#include <vector>

#include "engine/base/json_text.hpp"

namespace brindo {

// A pair of frame numbers of the trimmed clip, start inclusive, end exclusive. Used for
// shot ranges, peaks, marker ranges and fast segments alike.
struct FrameRange {
    long long start = 0;
    long long end = 0;
    friend auto operator<=>(const FrameRange&, const FrameRange&) = default;
};

// A frame range in JSON is the pair [start, end].
inline void to_json(Json& json, const FrameRange& range) {
    json = Json::array({range.start, range.end});
}

// A pair of sample positions into the per-sample sequences, start inclusive, end exclusive.
struct Shot {
    int start = 0;
    int end = 0;
    friend auto operator<=>(const Shot&, const Shot&) = default;
};

std::vector<Shot> split_into_shots(const std::vector<int>& sample_indices,
                                   const std::vector<bool>& is_cut);

std::vector<FrameRange> shot_ranges_from(const std::vector<int>& sample_indices,
                                         const std::vector<bool>& is_cut, long long total_frames);

// Moving average with `window` equal weights, zeros outside the curve, same length.
// A window below 2 returns the curve unchanged.
std::vector<double> smooth(const std::vector<double>& curve, int window);

}  // namespace brindo
