// Mode presets for kinds of footage, the smoothing window they imply, and the local choice of
// moments the ramp job makes in analysed mode when Turbo is not used.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/analysis/finders.hpp"

namespace brindo {

// One analysed mode's settings. An entry left empty takes the finder's own default (the job
// divides the smoothing window by 1).
struct ModePreset {
    std::string_view mode;
    std::optional<double> smooth_window_divisor = std::nullopt;
    std::optional<double> min_region_seconds = std::nullopt;
    std::optional<double> min_separation_seconds = std::nullopt;
    std::optional<double> score_threshold_factor = std::nullopt;
    std::optional<double> uniformity_relative_max = std::nullopt;
    std::optional<int> max_peaks = std::nullopt;
};

inline constexpr std::array<ModePreset, 5> MODE_PRESETS = {{
    {.mode = "AUTO"},
    {.mode = "SPORTS",
     .smooth_window_divisor = 2,
     .min_region_seconds = 0.4,
     .min_separation_seconds = 4.0,
     .score_threshold_factor = 1.6,
     .max_peaks = 10},
    {.mode = "ARCHITECTURE",
     .smooth_window_divisor = 0.6,
     .min_region_seconds = 2.5,
     .min_separation_seconds = 15.0,
     .score_threshold_factor = 1.3,
     .max_peaks = 4},
    {.mode = "DRONE",
     .min_region_seconds = 1.5,
     .min_separation_seconds = 8.0,
     .score_threshold_factor = 1.5,
     .uniformity_relative_max = 0.85,
     .max_peaks = 6},
    {.mode = "MUSIC",
     .smooth_window_divisor = 3,
     .min_region_seconds = 0.3,
     .min_separation_seconds = 3.0,
     .score_threshold_factor = 1.8,
     .max_peaks = 8},
}};

// The preset named exactly `mode`; any other name (another word or letter case) gets AUTO.
// A mode that is not a string at all (null) is AUTO as well: pass an empty name.
const ModePreset& preset_for_mode(std::string_view mode);

// Smoothing window in samples for the user's smoothness (0-100): 3 to 15 before the preset's
// divisor, then divided and truncated, at least 1.
int smoothing_window(double smoothness, const ModePreset& preset);

// The preset's entries over the finders' defaults.
PeakOptions peak_options(const ModePreset& preset);
CameraPeakOptions camera_peak_options(const ModePreset& preset);

struct LocalSelection {
    std::vector<FrameRange> peaks;   // sorted by start; empty when no moment was found
    bool no_audio_fallback = false;  // MUSIC without usable audio used the motion curve
};

// The local choice of moments for `preset`, from the curves already smoothed with `window`:
// DRONE looks for camera movement; MUSIC looks for peaks of the onset curve (given raw, not
// smoothed; absent when the clip has no usable audio, in which case the motion curve is used
// with the action finder's defaults); every other mode looks for action peaks.
LocalSelection select_local_peaks(const ModePreset& preset, int window,
                                  const std::vector<double>& smoothed_curve,
                                  const std::vector<double>& smoothed_uniformity,
                                  const std::vector<int>& sample_indices,
                                  const std::vector<bool>& is_cut, double fps,
                                  const std::optional<std::vector<double>>& onset);

}  // namespace brindo
