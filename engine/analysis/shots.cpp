#include "engine/analysis/shots.hpp"

#include <algorithm>
#include <stdexcept>

namespace brindo {
namespace {

void require_same_length(const std::vector<int>& sample_indices, const std::vector<bool>& is_cut) {
    if (sample_indices.size() != is_cut.size()) {
        throw std::invalid_argument("sample_indices and is_cut differ in length");
    }
}

}  // namespace

std::vector<Shot> split_into_shots(const std::vector<int>& sample_indices,
                                   const std::vector<bool>& is_cut) {
    require_same_length(sample_indices, is_cut);
    std::vector<Shot> shots;
    int start = 0;
    for (int i = 0; i < static_cast<int>(is_cut.size()); ++i) {
        if (is_cut[i] && i > start) {
            shots.push_back({start, i});
            start = i;
        }
    }
    shots.push_back({start, static_cast<int>(sample_indices.size())});
    // A shot needs two samples to hold a window or a run; shorter ones belong to no shot.
    std::erase_if(shots, [](const Shot& s) { return s.end - s.start <= 1; });
    return shots;
}

std::vector<FrameRange> shot_ranges_from(const std::vector<int>& sample_indices,
                                         const std::vector<bool>& is_cut, long long total_frames) {
    require_same_length(sample_indices, is_cut);
    if (sample_indices.empty()) return {{0, total_frames}};
    std::vector<long long> bounds = {0};
    for (std::size_t i = 0; i < is_cut.size(); ++i) {
        if (is_cut[i]) bounds.push_back(sample_indices[i]);
    }
    bounds.push_back(total_frames);
    std::vector<FrameRange> ranges;
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
        if (bounds[i + 1] > bounds[i]) ranges.push_back({bounds[i], bounds[i + 1]});
    }
    return ranges;
}

std::vector<double> smooth(const std::vector<double>& curve, int window) {
    if (window < 2) return curve;
    if (curve.empty()) throw std::invalid_argument("cannot smooth an empty curve");
    // Box average over positions k - w/2 ... k - w/2 + w - 1; positions outside the curve
    // count as zeros, so both ends are pulled toward 0. An even window reaches one element
    // further back than forward.
    const long long n = static_cast<long long>(curve.size());
    const long long before = window / 2;
    std::vector<double> out(curve.size());
    for (long long k = 0; k < n; ++k) {
        double sum = 0;
        const long long first = k - before;
        for (long long j = std::max(first, 0LL); j < std::min(first + window, n); ++j) {
            sum += curve[j];
        }
        out[k] = sum / window;
    }
    return out;
}

}  // namespace brindo
