/*
 * Turns a mode name into finder settings and runs the peak finder that fits the mode. A preset is
 * looked up by name, its filled entries are laid over the defaults of the finder's option type,
 * and the result goes to the camera movement finder for DRONE and to the general peak finder
 * otherwise. The picture curves arrive already smoothed; only the onset curve is smoothed here.
 */
#include "engine/analysis/presets.hpp"

#include <algorithm>
#include <cmath>

namespace brindo {
namespace {

// The window before the divisor grows from 3 to 15 samples over the smoothness range.
constexpr double SMOOTH_WINDOW_BASE = 3;
constexpr double SMOOTH_WINDOW_SPAN = 12;

// Converting a NaN or an out-of-range double to int is undefined behaviour, so NaN becomes 0 and
// the rest is clamped to a range that fits a 32-bit int.
int truncate_to_int(double value) {
    if (std::isnan(value)) return 0;
    return static_cast<int>(std::clamp(value, -1e9, 1e9));
}

// The entries both peak finders share, laid over the finder's own defaults in `o`.
template <typename Options>
Options with_preset(Options o, const ModePreset& preset) {
    o.min_region_seconds = preset.min_region_seconds.value_or(o.min_region_seconds);
    o.min_separation_seconds = preset.min_separation_seconds.value_or(o.min_separation_seconds);
    o.score_threshold_factor = preset.score_threshold_factor.value_or(o.score_threshold_factor);
    o.max_peaks = preset.max_peaks.value_or(o.max_peaks);
    return o;
}

}  // namespace

const ModePreset& preset_for_mode(std::string_view mode) {
    for (const ModePreset& preset : MODE_PRESETS) {
        if (preset.mode == mode) return preset;
    }
    // The fallback is simply the first entry, so AUTO has to stay at the front of the table.
    return MODE_PRESETS.front();
}

int smoothing_window(double smoothness, const ModePreset& preset) {
    // Truncation happens twice, before and after the divisor: a smoothness of 70 gives 3 +
    // trunc(8.4) = 11, and the SPORTS divisor 2 turns 5.5 into 5.
    const double before = SMOOTH_WINDOW_BASE + std::trunc(smoothness / 100.0 * SMOOTH_WINDOW_SPAN);
    return std::max(1, truncate_to_int(before / preset.smooth_window_divisor.value_or(1)));
}

PeakOptions peak_options(const ModePreset& preset) {
    return with_preset(PeakOptions{}, preset);
}

CameraPeakOptions camera_peak_options(const ModePreset& preset) {
    CameraPeakOptions o = with_preset(CameraPeakOptions{}, preset);
    o.uniformity_relative_max = preset.uniformity_relative_max.value_or(o.uniformity_relative_max);
    return o;
}

LocalSelection select_local_peaks(const ModePreset& preset, int window,
                                  const std::vector<double>& smoothed_curve,
                                  const std::vector<double>& smoothed_uniformity,
                                  const std::vector<int>& sample_indices,
                                  const std::vector<bool>& is_cut, double fps,
                                  const std::optional<std::vector<double>>& onset) {
    LocalSelection selection;
    if (preset.mode == "DRONE") {
        selection.peaks =
            find_camera_movement_peaks(smoothed_curve, smoothed_uniformity, sample_indices, is_cut,
                                       fps, camera_peak_options(preset));
    } else if (preset.mode == "MUSIC") {
        if (onset) {
            // smooth() throws on an empty curve once the window is 2 or more, so an empty onset
            // goes to the finder as it is.
            const std::vector<double> smoothed_onset =
                onset->empty() ? *onset : smooth(*onset, window);
            selection.peaks =
                find_all_peaks(smoothed_onset, sample_indices, is_cut, fps, peak_options(preset));
        } else {
            // Without a soundtrack the picture decides, with the action finder's own limits:
            // the music limits were chosen for beats, not for movement.
            selection.no_audio_fallback = true;
            selection.peaks = find_all_peaks(smoothed_curve, sample_indices, is_cut, fps);
        }
    } else {
        selection.peaks =
            find_all_peaks(smoothed_curve, sample_indices, is_cut, fps, peak_options(preset));
    }
    return selection;
}

}  // namespace brindo
