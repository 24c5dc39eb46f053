/*
 * Checks the table of mode presets and what is derived from it: finder options, smoothing windows
 * and the choice of peaks. A mode name leads to a preset, which is then turned into options for a
 * finder or into a window size. The last test runs the whole path on a made-up minute grid of 60
 * samples, comparing its result both with hand-worked ranges and with direct calls to the finder.
 */
#include "engine/analysis/presets.hpp"

#include <gtest/gtest.h>

namespace brindo {

// Makes a failed comparison print frame numbers; it stays outside the unnamed namespace so that
// googletest can find it.
void PrintTo(const FrameRange& r, std::ostream* os) {
    *os << "(" << r.start << ", " << r.end << ")";
}

namespace {

TEST(ModePresets, NamesInOrderAndLookupIsExact) {
    const char* names[] = {"AUTO", "SPORTS", "ARCHITECTURE", "DRONE", "MUSIC"};
    for (std::size_t i = 0; i < MODE_PRESETS.size(); ++i) {
        EXPECT_EQ(MODE_PRESETS[i].mode, names[i]);
        // Comparing addresses shows that the lookup returns the table's own entry, not a copy.
        EXPECT_EQ(&preset_for_mode(names[i]), &MODE_PRESETS[i]);
    }
    for (const char* other : {"auto", "Sports", "SLOWMO", ""}) {
        // Lookup is case-sensitive, and any of these unknown names, the empty one included, gets
        // the AUTO preset.
        EXPECT_EQ(preset_for_mode(other).mode, "AUTO") << other;
    }
}

TEST(ModePresets, DroneEqualsTheCameraFinderDefaultsAndAutoIsEmpty) {
    const CameraPeakOptions drone = camera_peak_options(preset_for_mode("DRONE"));
    // Compared with a default-constructed object rather than fixed numbers, so changing either the
    // preset or the finder's defaults alone makes this fail.
    const CameraPeakOptions defaults;
    EXPECT_EQ(drone.min_region_seconds, defaults.min_region_seconds);
    EXPECT_EQ(drone.min_separation_seconds, defaults.min_separation_seconds);
    EXPECT_EQ(drone.score_threshold_factor, defaults.score_threshold_factor);
    EXPECT_EQ(drone.uniformity_relative_max, defaults.uniformity_relative_max);
    EXPECT_EQ(drone.max_peaks, defaults.max_peaks);

    const PeakOptions autos = peak_options(preset_for_mode("AUTO"));
    EXPECT_EQ(autos.min_region_seconds, 1.0);
    EXPECT_EQ(autos.min_separation_seconds, 10.0);
    EXPECT_EQ(autos.score_threshold_factor, 2.0);
    EXPECT_EQ(autos.max_peaks, 8);

    const PeakOptions sports = peak_options(preset_for_mode("SPORTS"));
    EXPECT_EQ(sports.min_region_seconds, 0.4);
    EXPECT_EQ(sports.min_separation_seconds, 4.0);
    EXPECT_EQ(sports.score_threshold_factor, 1.6);
    EXPECT_EQ(sports.max_peaks, 10);
}

// The AUTO column fits 3 + 12 * smoothness / 100, rounded down: 8.33 gives 3.9996 and so 3, while
// 8.34 gives 4.0008 and so 4. A smoothness of -50 would give -3, and the window is held at 1.
TEST(ModePresets, SmoothingWindowByModeAndSmoothness) {
    const struct {
        double smoothness;
        int auto_drone, sports, architecture, music;
    } rows[] = {
        {0, 3, 1, 5, 1},    {50, 9, 4, 15, 3},    {100, 15, 7, 25, 5}, {8.33, 3, 1, 5, 1},
        {8.34, 4, 2, 6, 1}, {99.9, 14, 7, 23, 4}, {-50, 1, 1, 1, 1},  // out-of-range smoothness
                                                                      // still gives a usable window
    };
    for (const auto& row : rows) {
        EXPECT_EQ(smoothing_window(row.smoothness, preset_for_mode("AUTO")), row.auto_drone);
        EXPECT_EQ(smoothing_window(row.smoothness, preset_for_mode("DRONE")), row.auto_drone);
        EXPECT_EQ(smoothing_window(row.smoothness, preset_for_mode("SPORTS")), row.sports);
        EXPECT_EQ(smoothing_window(row.smoothness, preset_for_mode("ARCHITECTURE")),
                  row.architecture)
            << row.smoothness;
        EXPECT_EQ(smoothing_window(row.smoothness, preset_for_mode("MUSIC")), row.music);
    }
}

TEST(LocalSelection, MusicUsesTheOnsetsOrFallsBackToMotionWithFinderDefaults) {
    // 60 samples at 30 fps (one every 0.1 s), one shot.
    std::vector<int> frames;
    for (int k = 0; k < 60; ++k)
        frames.push_back(3 * (k + 1));
    const std::vector<bool> no_cut(60, false);
    std::vector<double> motion(60, 1.0);
    for (int k = 40; k < 50; ++k)
        motion[k] = 10.0;  // a 1 s burst of movement
    std::vector<double> onset(60, 0.1);
    // Sample 10 lies on frame 33. Windows starting at samples 8, 9 and 10 contain it, and the
    // first of them runs from frame 27 to sample 11, frame 36.
    onset[10] = 50.0;  // one hit at frame 33

    const ModePreset& music = preset_for_mode("MUSIC");
    const LocalSelection with_audio =
        select_local_peaks(music, 1, motion, motion, frames, no_cut, 30, onset);
    EXPECT_FALSE(with_audio.no_audio_fallback);
    // A 3-sample window: the three windows holding the hit tie, and the earliest wins.
    EXPECT_EQ(with_audio.peaks, (std::vector<FrameRange>{{27, 36}}));

    // An absent onset curve, as opposed to an empty one, is what makes MUSIC use motion instead.
    const LocalSelection without =
        select_local_peaks(music, 1, motion, motion, frames, no_cut, 30, std::nullopt);
    EXPECT_TRUE(without.no_audio_fallback);
    EXPECT_EQ(without.peaks, find_all_peaks(motion, frames, no_cut, 30));
    // One second at 30 fps is 10 samples, just the length of the burst. It starts at sample 40,
    // frame 123, and the range ends on sample 50, frame 153.
    EXPECT_EQ(without.peaks, (std::vector<FrameRange>{{123, 153}}));  // 1 s window of defaults

    const LocalSelection sports = select_local_peaks(preset_for_mode("SPORTS"), 1, motion, motion,
                                                     frames, no_cut, 30, std::nullopt);
    // SPORTS selects by motion anyway, so missing audio is not reported as a fallback and its own
    // options still apply.
    EXPECT_FALSE(sports.no_audio_fallback);
    EXPECT_EQ(sports.peaks,
              find_all_peaks(motion, frames, no_cut, 30, peak_options(preset_for_mode("SPORTS"))));
}

}  // namespace
}  // namespace brindo
