/*
 * Checks the finders that turn per-sample energy into frame ranges: peaks of movement, peaks of
 * even camera movement, and long quiet runs. Small helpers build a grid with one sample per second
 * and mark where shots begin, so the expected ranges can be worked out by hand. The peak tests
 * share one energy series in three shots; the uneven movement tests add a second series to it.
 * Many rows sit exactly on a limit or just beside it, to fix which side a tie falls on.
 */
#include "engine/analysis/finders.hpp"

#include <gtest/gtest.h>

namespace brindo {

// Googletest finds this by argument-dependent lookup, which does not search unnamed namespaces, so
// it has to stand outside the one below.
void PrintTo(const FrameRange& r, std::ostream* os) {
    *os << "(" << r.start << ", " << r.end << ")";
}

namespace {

using Ranges = std::vector<FrameRange>;

// fps 3: one sample per second, frames 3, 6, ..., 36 for 12 samples.
constexpr double FPS = 3;

// Sample k lies on frame 3 * (k + 1), so sample 0 is frame 3, not frame 0.
std::vector<int> frames_of(int samples) {
    std::vector<int> frames;
    for (int k = 0; k < samples; ++k)
        frames.push_back(3 * (k + 1));
    return frames;
}

// A flag at p means that sample p starts a new shot: {4, 8} splits 12 samples into 0-3, 4-7 and
// 8-11. Positions must be below the sample count.
std::vector<bool> cuts_at(int samples, std::initializer_list<int> positions) {
    std::vector<bool> flags(samples, false);
    for (const int p : positions)
        flags[p] = true;
    return flags;
}

// Both conversions round down, and a window counts every third frame. One second at 29.97 fps is
// 29 frames of separation and 9 samples, not 10. Only the window has a lower limit of 1, so an fps
// of 0 gives a window of 1 and a separation of 0.
TEST(Finders, DerivedWindowAndSeparation) {
    const struct {
        double seconds;
        double fps;
        int window;
        long long separation;
    } rows[] = {
        {1.0, 30, 10, 30},    {1.0, 29.97, 9, 29},    {1.0, 24, 8, 24},
        {1.0, 23.976, 7, 23}, {1.0, 60, 20, 60},      {1.5, 30, 15, 45},
        {10.0, 30, 100, 300}, {10.0, 29.97, 99, 299}, {3.0, 29.97, 29, 89},
        {3.0, 25, 25, 75},    {5.0, 24, 40, 120},     {0.05, 30, 1, 1},  // at least 1 sample
        {1.0, 0, 1, 0},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(window_samples(row.seconds, row.fps), row.window)
            << row.seconds << "@" << row.fps;
        EXPECT_EQ(separation_frames(row.seconds, row.fps), row.separation)
            << row.seconds << "@" << row.fps;
    }
}

// Three shots of four samples, window of 2 samples.
const std::vector<double> ENERGY = {1, 1, 3, 3, 4, 4, 4, 4, 10, 30, 30, 10};
// The shot means are 2, 4 and 20. The best windows of the first and last shots average 3 and 30,
// so both score 1.5. Against the mean of all samples, about 8.7, the first would score only 0.35.
const std::vector<bool> THREE_SHOTS = cuts_at(12, {4, 8});

// A range ends on the sample after its window, or on the shot's last sample if that comes first:
// samples 9-10 give (30, 36), while samples 2-3 give (9, 12). The gap between the two is 18
// frames, exactly 6 s; 6.34 s asks for 19 and drops the later one. When nothing is selected, the
// best candidate is returned alone, even with a maximum of 0.
TEST(FindAllPeaks, WorkedExampleJudgesEachShotByItsOwnMean) {
    const struct {
        const char* name;
        double separation_seconds;
        double threshold;
        int max_peaks;
        Ranges expected;
    } rows[] = {
        {"both 1.5 candidates", 3, 1.5, 8, {{9, 12}, {30, 36}}},
        {"gap of exactly the separation", 6, 1.5, 8, {{9, 12}, {30, 36}}},
        {"one frame short of the gap", 6.34, 1.5, 8, {{9, 12}}},
        {"tie broken by generation order", 10, 1.5, 8, {{9, 12}}},
        {"nothing reaches the threshold", 3, 2.0, 8, {{9, 12}}},
        {"one peak at most", 3, 1.5, 1, {{9, 12}}},
        {"no peak allowed still falls back", 3, 1.5, 0, {{9, 12}}},
        // Without a separation, moments may touch: (15, 21) and (21, 24) are compatible.
        {"touching moments", 0, 1.0, 8, {{9, 12}, {15, 21}, {21, 24}, {30, 36}}},
    };
    for (const auto& row : rows) {
        const PeakOptions options{.min_region_seconds = 2,
                                  .min_separation_seconds = row.separation_seconds,
                                  .score_threshold_factor = row.threshold,
                                  .max_peaks = row.max_peaks};
        EXPECT_EQ(find_all_peaks(ENERGY, frames_of(12), THREE_SHOTS, FPS, options), row.expected)
            << row.name;
    }
}

// Uniformity is judged relative to the shot's mean. In the first row the last shot has a mean of
// 1.5 and its window 1, a ratio of 0.67, which passes; the first shot's ratio is 1.0 and is
// rejected. If every candidate is rejected, the fallback ignores uniformity and gives (9, 12).
TEST(FindCameraMovementPeaks, WorkedExampleSkipsUnevenMovement) {
    const struct {
        const char* name;
        std::vector<double> uniformity;
        Ranges expected;
    } rows[] = {
        {"uneven first candidate skipped", {1, 1, 1, 1, 1, 1, 1, 1, 2, 1, 1, 2}, {{30, 36}}},
        {"everything skipped, fallback", std::vector<double>(12, 1.0), {{9, 12}}},
        {"zero uniformity counts as 1.0", std::vector<double>(12, 0.0), {{9, 12}}},
    };
    for (const auto& row : rows) {
        const CameraPeakOptions options{
            .min_region_seconds = 2, .min_separation_seconds = 3, .score_threshold_factor = 1.5};
        EXPECT_EQ(find_camera_movement_peaks(ENERGY, row.uniformity, frames_of(12), THREE_SHOTS,
                                             FPS, options),
                  row.expected)
            << row.name;
    }
}

TEST(FindCameraMovementPeaks, RelativeUniformityAtTheMaximumIsAllowed) {
    // Shot mean uniformity 1.0; the best window's mean is exactly 1.0 as well.
    const CameraPeakOptions options{.min_region_seconds = 2,
                                    .min_separation_seconds = 3,
                                    .score_threshold_factor = 1.5,
                                    .uniformity_relative_max = 1.0};
    // The same even series that was rejected above under the default limit now passes, so a ratio
    // equal to the limit is accepted.
    EXPECT_EQ(find_camera_movement_peaks(ENERGY, std::vector<double>(12, 1.0), frames_of(12),
                                         THREE_SHOTS, FPS, options),
              (Ranges{{9, 12}, {30, 36}}));
}

TEST(FindAllPeaks, EdgeCases) {
    const PeakOptions two_samples{.min_region_seconds = 2, .min_separation_seconds = 3};
    // No movement at all: the first window of the first shot longer than the window.
    EXPECT_EQ(find_all_peaks(std::vector<double>(12, 0.0), frames_of(12), cuts_at(12, {2}), FPS,
                             two_samples),
              (Ranges{{9, 15}}));
    // A shot exactly as long as the window yields nothing; one sample longer yields two.
    EXPECT_EQ(find_all_peaks({1, 1}, frames_of(2), cuts_at(2, {}), FPS, two_samples), Ranges{});
    // Both windows average 3, and the earlier one is kept.
    EXPECT_EQ(find_all_peaks({1, 5, 1}, frames_of(3), cuts_at(3, {}), FPS, two_samples),
              (Ranges{{3, 9}}));
    // A one-sample window: the last window starts and ends on the same frame.
    const PeakOptions one_sample{.min_region_seconds = 1, .min_separation_seconds = 0};
    // The window is sample 2 alone. No later sample exists to end on, so start and end are both
    // frame 9.
    EXPECT_EQ(find_all_peaks({1, 1, 9}, frames_of(3), cuts_at(3, {}), FPS, one_sample),
              (Ranges{{9, 9}}));
    EXPECT_EQ(find_all_peaks({}, {}, {}, FPS), Ranges{});
}

// The mean of the dips is 2, so samples below 1.2 are low. Samples 1-3 and 5-8 form runs, and the
// last two are too few for the 3-second minimum. Unlike a peak, a run ends on its own last low
// sample, giving (6, 12) and (18, 27). They are 6 frames apart, so a separation of 2.34 s, or 7
// frames, keeps only the longer one.
TEST(FindFastSegments, WorkedExampleLongestFirstKeptApart) {
    const std::vector<double> dips = {5, 1, 1, 1, 5, 1, 1, 1, 1, 5, 1, 1};
    const struct {
        const char* name;
        std::vector<double> energy;
        Ranges excluded;
        double separation_seconds;
        int max_segments;
        Ranges expected;
    } rows[] = {
        {"gap of exactly the separation", dips, {}, 2, 6, {{6, 12}, {18, 27}}},
        {"one frame short of the gap", dips, {}, 2.34, 6, {{18, 27}}},
        {"exclusion splits a run", dips, {{21, 24}}, 2, 6, {{6, 12}}},
        {"equal lengths keep generation order",
         {5, 1, 1, 1, 5, 5, 1, 1, 1, 5, 5, 5},
         {},
         10,
         6,
         {{6, 12}}},
        {"run closed at the shot's end",
         {5, 5, 5, 5, 5, 1, 1, 1, 1, 1, 1, 1},
         {},
         5,
         6,
         {{18, 36}}},
        // Mean 5, threshold exactly 3: the samples of 3 are not low and end the runs.
        {"sample at the threshold is not low",
         {15, 1, 1, 3, 1, 1, 1, 15, 15, 1, 3, 3},
         {},
         2,
         6,
         {{15, 21}}},
        {"no segment allowed", dips, {}, 2, 0, {}},
        {"silence has threshold 0", std::vector<double>(12, 0.0), {}, 2, 6, {}},
    };
    // Excluding frames 21 to 24 leaves single low samples on either side, too short to keep. In
    // the silent row the threshold is 0, and no sample is strictly below it. Unlike the peak
    // finders, this one has no fallback and may return nothing.
    for (const auto& row : rows) {
        const FastSegmentOptions options{.min_duration_seconds = 3,
                                         .score_threshold_factor = 0.6,
                                         .min_separation_seconds = row.separation_seconds,
                                         .max_segments = row.max_segments};
        EXPECT_EQ(find_fast_segments(row.energy, frames_of(12), cuts_at(12, {}), FPS, row.excluded,
                                     options),
                  row.expected)
            << row.name;
    }
}

TEST(FindFastSegments, RunsNeverCrossACut) {
    // Low samples 3..8 straddle a cut at 6: two runs of three, closed at each shot's end.
    const std::vector<double> energy = {5, 5, 5, 1, 1, 1, 1, 1, 1, 5, 5, 5};
    // With no separation required, the two runs may lie only 3 frames apart, on either side of the
    // cut.
    const FastSegmentOptions options{.min_duration_seconds = 3, .min_separation_seconds = 0};
    const auto segments =
        find_fast_segments(energy, frames_of(12), cuts_at(12, {6}), FPS, {}, options);
    EXPECT_EQ(segments, (Ranges{{12, 18}, {21, 27}}));
    // A single sample equals its shot's mean, so it cannot be low.
    EXPECT_EQ(find_fast_segments({1}, frames_of(1), cuts_at(1, {}), FPS, {}), Ranges{});
}

}  // namespace
}  // namespace brindo
