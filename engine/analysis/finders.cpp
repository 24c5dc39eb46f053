/*
 * Turns per-sample curves into frame ranges: windows whose mean energy stands out against their
 * shot, and long runs where it stays low. Each finder checks its sequences against the grid,
 * converts its options from seconds to samples and frames, gathers candidates shot by shot,
 * chooses among them greedily and returns the choice sorted. Both peak finders go through
 * window_candidates and pick_peaks and differ in the uniformity curve; the low-motion finder
 * builds its own runs and shares the conflict test. Positions within a shot count samples, while
 * ranges and separations count frames, with sample_indices translating between them.
 */
#include "engine/analysis/finders.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "engine/analysis/analysis.hpp"

namespace brindo {
namespace {

// A shot mean at or below this counts as no movement: its windows score 0.
constexpr double MEAN_EPSILON = 1e-9;

// Truncation toward zero that stays defined for values no int or long long can hold.
template <typename Int>
Int truncate_to(double value) {
    // std::clamp would hand NaN back unchanged, and casting NaN to an integer is undefined.
    if (std::isnan(value)) return 0;
    // Half the maximum, because the largest long long rounds up to 2^63 as a double and no longer
    // fits the type. The headroom also lets conflicts add a huge separation to a frame number
    // without overflow.
    constexpr double limit = static_cast<double>(std::numeric_limits<Int>::max() / 2);
    return static_cast<Int>(std::clamp(value, -limit, limit));
}

// The finders index the curves by sample position without bounds checks, so this has to run first.
// A curve longer than the grid is accepted and its tail ignored; the cut flags must match the grid
// exactly.
void require_grid(std::size_t values, const std::vector<int>& sample_indices,
                  const std::vector<bool>& is_cut) {
    if (values < sample_indices.size() || is_cut.size() != sample_indices.size()) {
        throw std::invalid_argument("per-sample sequences shorter than the sample grid");
    }
}

// Running sums with a leading 0 of values[first .. first + count).
std::vector<double> prefix_sums(const std::vector<double>& values, int first, int count) {
    // The sum over positions a to b - 1 is sums[b] - sums[a], so each window costs one
    // subtraction. Values 2, 4, 6 give 0, 2, 6, 12, and the last two add up to 12 - 2 = 10.
    std::vector<double> sums(count + 1, 0.0);
    for (int j = 1; j <= count; ++j)
        sums[j] = sums[j - 1] + values[first + j - 1];
    return sums;
}

struct Candidate {
    double relative_score = 0;
    double relative_uniformity = 1.0;
    double window_mean = 0;
    FrameRange frames;
};

// The window at shot position i ends at the first sample after it, except the last window,
// which ends on the shot's last sample.
FrameRange window_frames(const std::vector<int>& sample_indices, const Shot& shot, int i, int w) {
    const int length = shot.end - shot.start;
    // In a shot of 5 samples with w = 2, the window at 0 ends on position 2, but the last one, at
    // 3, ends on position 4. Position 5 would already lie outside the shot.
    const int end_position = (i == length - w) ? i + w - 1 : i + w;
    return {sample_indices[shot.start + i], sample_indices[shot.start + end_position]};
}

// Later one starts at least `sep` frames after the earlier one ends: compatible.
bool conflicts(const FrameRange& a, const FrameRange& b, long long sep) {
    // Symmetric, so the order in which ranges were chosen does not matter. With sep 299, a range
    // ending at frame 100 conflicts with one starting at 398 but not with one starting at 399.
    return a.end + sep > b.start && b.end + sep > a.start;
}

bool conflicts_with_any(const FrameRange& candidate, const std::vector<FrameRange>& chosen,
                        long long sep) {
    return std::any_of(chosen.begin(), chosen.end(),
                       [&](const FrameRange& c) { return conflicts(candidate, c, sep); });
}

// One candidate per window position of every shot longer than the window, in generation
// order. `uniformity` may be null (the action finder does not read it).
std::vector<Candidate> window_candidates(const std::vector<double>& curve,
                                         const std::vector<double>* uniformity,
                                         const std::vector<int>& sample_indices,
                                         const std::vector<bool>& is_cut, int w) {
    std::vector<Candidate> candidates;
    for (const Shot& shot : split_into_shots(sample_indices, is_cut)) {
        const int length = shot.end - shot.start;
        // A window filling the whole shot could only score 1 against itself. As w is at least 1,
        // this also keeps empty shots away from the divisions by length.
        if (length <= w) continue;
        const std::vector<double> energy = prefix_sums(curve, shot.start, length);
        const double shot_mean = energy[length] / length;
        std::vector<double> spread;
        double shot_uniformity = 0;
        if (uniformity != nullptr) {
            spread = prefix_sums(*uniformity, shot.start, length);
            shot_uniformity = spread[length] / length;
        }
        for (int i = 0; i <= length - w; ++i) {
            Candidate c;
            c.window_mean = (energy[i + w] - energy[i]) / w;
            // A window mean of 6 in a shot averaging 3 scores 2.0. Windows of a motionless shot
            // stay in the list with score 0, so the fallback in pick_peaks can still take one.
            c.relative_score = shot_mean > MEAN_EPSILON ? c.window_mean / shot_mean : 0.0;
            if (uniformity != nullptr) {
                const double window_uniformity = (spread[i + w] - spread[i]) / w;
                // A shot with almost no uniformity gives no basis for comparison, so its windows
                // count as exactly usual.
                c.relative_uniformity =
                    shot_uniformity > MEAN_EPSILON ? window_uniformity / shot_uniformity : 1.0;
            }
            c.frames = window_frames(sample_indices, shot, i, w);
            candidates.push_back(c);
        }
    }
    return candidates;
}

// Greedy choice over candidates sorted best first (stable, so ties keep generation order):
// stop below the threshold or at max_peaks, pass over candidates that are too uneven or too
// close to a chosen one; when nothing is chosen, the best candidate alone.
std::vector<FrameRange> pick_peaks(std::vector<Candidate> candidates, double threshold,
                                   double uniformity_max, int max_peaks, long long sep) {
    if (candidates.empty()) return {};
    std::stable_sort(
        candidates.begin(), candidates.end(),
        [](const Candidate& a, const Candidate& b) { return a.relative_score > b.relative_score; });
    std::vector<FrameRange> chosen;
    for (const Candidate& c : candidates) {
        // Stopping is right here because the scores only fall from this point on.
        if (c.relative_score < threshold || static_cast<int>(chosen.size()) >= max_peaks) break;
        // Passed over rather than stopped at: a lower-scoring window further down may be even
        // enough.
        if (c.relative_uniformity > uniformity_max) continue;
        if (conflicts_with_any(c.frames, chosen, sep)) continue;
        chosen.push_back(c.frames);
    }
    // The fallback looks at neither threshold nor uniformity, so a caller gets a range whenever
    // some shot is longer than the window.
    if (chosen.empty()) chosen.push_back(candidates.front().frames);
    std::sort(chosen.begin(), chosen.end());
    return chosen;
}

}  // namespace

int window_samples(double seconds, double fps) {
    // The floor of 1 matters because window_candidates divides by this value.
    return std::max(1, truncate_to<int>(seconds * (fps / FRAME_STRIDE)));
}

long long separation_frames(double seconds, double fps) {
    return truncate_to<long long>(seconds * fps);
}

std::vector<FrameRange> find_all_peaks(const std::vector<double>& curve,
                                       const std::vector<int>& sample_indices,
                                       const std::vector<bool>& is_cut, double fps,
                                       const PeakOptions& options) {
    require_grid(curve.size(), sample_indices, is_cut);
    const int w = window_samples(options.min_region_seconds, fps);
    // Without a uniformity curve the candidates keep 1.0, and an infinite maximum lets them all
    // through.
    return pick_peaks(window_candidates(curve, nullptr, sample_indices, is_cut, w),
                      options.score_threshold_factor, std::numeric_limits<double>::infinity(),
                      options.max_peaks, separation_frames(options.min_separation_seconds, fps));
}

std::vector<FrameRange> find_camera_movement_peaks(const std::vector<double>& curve,
                                                   const std::vector<double>& uniformity,
                                                   const std::vector<int>& sample_indices,
                                                   const std::vector<bool>& is_cut, double fps,
                                                   const CameraPeakOptions& options) {
    require_grid(curve.size(), sample_indices, is_cut);
    require_grid(uniformity.size(), sample_indices, is_cut);
    const int w = window_samples(options.min_region_seconds, fps);
    return pick_peaks(window_candidates(curve, &uniformity, sample_indices, is_cut, w),
                      options.score_threshold_factor, options.uniformity_relative_max,
                      options.max_peaks, separation_frames(options.min_separation_seconds, fps));
}

std::vector<FrameRange> find_fast_segments(const std::vector<double>& curve,
                                           const std::vector<int>& sample_indices,
                                           const std::vector<bool>& is_cut, double fps,
                                           const std::vector<FrameRange>& excluded_ranges,
                                           const FastSegmentOptions& options) {
    require_grid(curve.size(), sample_indices, is_cut);
    const std::vector<Shot> shots = split_into_shots(sample_indices, is_cut);
    if (shots.empty()) return {};
    const int d = window_samples(options.min_duration_seconds, fps);
    const long long sep = separation_frames(options.min_separation_seconds, fps);
    const auto excluded = [&](long long frame) {
        return std::any_of(excluded_ranges.begin(), excluded_ranges.end(),
                           [&](const FrameRange& r) { return r.start <= frame && frame < r.end; });
    };

    std::vector<FrameRange> candidates;
    for (const Shot& shot : shots) {
        double sum = 0;
        for (int p = shot.start; p < shot.end; ++p)
            sum += curve[p];
        // Excluded samples still count toward the shot's mean. With a mean of 5 and a factor of
        // 0.6, samples below 3 are low. The comparison is strict, so a shot whose values are all 0
        // has no low samples.
        const double threshold = sum / (shot.end - shot.start) * options.score_threshold_factor;
        int run_start = -1;  // position of the open run's first sample, -1 when none is open
        for (int p = shot.start; p < shot.end; ++p) {
            // An excluded sample closes the open run just as a busy one does, so a quiet stretch
            // around an excluded range falls into two pieces that must each last long enough.
            const bool low = curve[p] < threshold && !excluded(sample_indices[p]);
            if (low) {
                if (run_start < 0) run_start = p;
            } else if (run_start >= 0) {
                // Position p is already outside the run: one opened at 4 and closed at 9 holds 5
                // samples and ends on the frame of position 8.
                if (p - run_start >= d)
                    candidates.push_back({sample_indices[run_start], sample_indices[p - 1]});
                run_start = -1;
            }
        }
        // A run still open at the shot's end is closed on its last sample, which keeps segments
        // from crossing a cut.
        if (run_start >= 0 && shot.end - run_start >= d) {
            candidates.push_back({sample_indices[run_start], sample_indices[shot.end - 1]});
        }
    }

    // Length is measured in frames here, and the stable sort keeps equal lengths in the order they
    // were found.
    std::stable_sort(
        candidates.begin(), candidates.end(),
        [](const FrameRange& a, const FrameRange& b) { return a.end - a.start > b.end - b.start; });
    std::vector<FrameRange> chosen;
    for (const FrameRange& c : candidates) {
        if (static_cast<int>(chosen.size()) >= options.max_segments) break;
        // A shorter run further away may still fit, so the search goes on after a conflict.
        if (conflicts_with_any(c, chosen, sep)) continue;
        chosen.push_back(c);
    }
    // The choice was made by length, so time order has to be restored. Unlike pick_peaks, nothing
    // is added when no run qualified.
    std::sort(chosen.begin(), chosen.end());
    return chosen;
}

}  // namespace brindo
