/*
 * Picks the stretch with the highest mean motion and lays a single ramp around given peak frames.
 * find_best_peak_across_shots cuts the curve at the shots and lets find_peak_region slide a window
 * inside each, so no window spans a cut. The resulting moment is in source frames, the unit
 * build_render_plan takes its peak in. Nothing is kept between calls.
 */
#include "engine/render/preview.hpp"

#include <algorithm>
#include <numeric>
#include <stdexcept>

#include "engine/analysis/analysis.hpp"
#include "engine/analysis/shots.hpp"
#include "engine/render/render_plan.hpp"

namespace brindo {

Moment find_peak_region(const std::vector<double>& curve, const std::vector<int>& sample_indices,
                        double fps, double min_region_seconds) {
    if (curve.empty() || curve.size() != sample_indices.size()) {
        throw std::invalid_argument("a shot needs samples with one frame number each");
    }
    const double samples_per_second = fps / FRAME_STRIDE;
    // The window is counted in samples with the fraction dropped: 7.5 samples per second over 1 s
    // give 7. At least one sample is kept, so the divisions by it hold.
    const std::size_t window = static_cast<std::size_t>(
        std::max(1LL, static_cast<long long>(min_region_seconds * samples_per_second)));
    const std::size_t n = curve.size();
    // A shot no longer than the window is taken whole. Its score is divided by its own sample
    // count, so it stays a mean like the others.
    if (n <= window) {
        return {.start_frame = sample_indices.front(),
                .end_frame = sample_indices.back(),
                .score = std::accumulate(curve.begin(), curve.end(), 0.0) / n};
    }

    // Entry k holds the sum of the first k samples, so any window costs one subtraction: samples
    // 1, 2, 3 give 0, 1, 3, 6, and the last two sum to 6 - 1 = 5.
    std::vector<double> running(n + 1, 0.0);
    std::partial_sum(curve.begin(), curve.end(), running.begin() + 1);
    std::size_t best = 0;
    double best_sum = running[window] - running[0];
    for (std::size_t k = 1; k + window <= n; ++k) {
        const double sum = running[k + window] - running[k];
        if (sum > best_sum) {
            best = k;
            best_sum = sum;
        }
    }
    // The end is the frame of the first sample after the window; a window touching the shot's end
    // has none and takes the last sample's frame.
    const std::size_t after = best + window;
    return {.start_frame = sample_indices[best],
            .end_frame = after < n ? sample_indices[after] : sample_indices.back(),
            .score = best_sum / window};
}

std::optional<Moment> find_best_peak_across_shots(const std::vector<double>& curve,
                                                  const std::vector<int>& sample_indices,
                                                  const std::vector<bool>& is_cut, double fps,
                                                  double min_region_seconds) {
    std::optional<Moment> best;
    for (const Shot& shot : split_into_shots(sample_indices, is_cut)) {
        const Moment m = find_peak_region(
            std::vector<double>(curve.begin() + shot.start, curve.begin() + shot.end),
            std::vector<int>(sample_indices.begin() + shot.start,
                             sample_indices.begin() + shot.end),
            fps, min_region_seconds);
        if (!best || m.score > best->score) best = m;
    }
    return best;
}

SingleRampPlan build_render_plan(long long total_frames, double fps, long long peak_start_frame,
                                 long long peak_end_frame, double intensity, double smoothness,
                                 long long normal_lead_frames, long long normal_trail_frames,
                                 bool contrast) {
    SingleRampPlan plan;
    plan.slow_speed = slow_speed_of(intensity);
    plan.fast_speed = contrast ? fast_speed_of(intensity) : 1.0;
    const long long transition = transition_frames_of(smoothness, fps);
    // With a peak of 100 to 160, a transition of 15, lead and trail of 30 and 180 frames at 30
    // fps, the ramp spans 85 to 175 and the region 55 to 180, its end clamped. t1 to t4 are then
    // 1, 1.5, 3.5 and 4 s. A peak close to the clip's start or end gets a shorter transition
    // there.
    const long long down_start = std::max(0LL, peak_start_frame - transition);
    const long long up_end = std::min(total_frames, peak_end_frame + transition);
    plan.region_start_frame = std::max(0LL, down_start - normal_lead_frames);
    plan.region_end_frame = std::min(total_frames, up_end + normal_trail_frames);
    plan.t1 = (down_start - plan.region_start_frame) / fps;
    plan.t2 = (peak_start_frame - plan.region_start_frame) / fps;
    plan.t3 = (peak_end_frame - plan.region_start_frame) / fps;
    plan.t4 = (up_end - plan.region_start_frame) / fps;
    return plan;
}

}  // namespace brindo
