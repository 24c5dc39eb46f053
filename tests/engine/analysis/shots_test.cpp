/*
 * Pins how cut flags on a sampled frame grid become shots and frame ranges, and how a curve is
 * smoothed by a moving window. The grid tests build samples with one helper and feed the same grid
 * to both splitting functions, which differ in units: shots count samples, ranges count source
 * frames. The smoothing tests check each output value against a hand-worked table.
 */
#include "engine/analysis/shots.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace brindo {
namespace {

// Ten samples at frames 3, 6, ..., 30 with cut flags at the given positions.
struct Grid {
    std::vector<int> sample_indices;
    std::vector<bool> is_cut;
};

// Each cut must be at least 0 and below samples, because the flag is written by unchecked
// indexing.
Grid grid_with_cuts(int samples, std::initializer_list<int> cuts) {
    Grid g;
    for (int k = 0; k < samples; ++k)
        g.sample_indices.push_back(3 * (k + 1));
    g.is_cut.assign(samples, false);
    for (const int c : cuts)
        g.is_cut[c] = true;
    return g;
}

TEST(Shots, FlagAtZeroSplitsNothingAndOneSampleShotsAreDropped) {
    const Grid g = grid_with_cuts(10, {0, 4, 5});
    // Sample 4 stands alone between the cuts at 4 and 5, so no shot holds it, yet its range {15,
    // 18} stays in the next check. Cut k lands on frame 3 * (k + 1), so cut 4 gives 15.
    EXPECT_EQ(split_into_shots(g.sample_indices, g.is_cut), (std::vector<Shot>{{0, 4}, {5, 10}}));
    EXPECT_EQ(shot_ranges_from(g.sample_indices, g.is_cut, 32),
              (std::vector<FrameRange>{{0, 3}, {3, 15}, {15, 18}, {18, 32}}));
}

TEST(Shots, TableOfGrids) {
    const struct {
        int samples;
        std::initializer_list<int> cuts;
        long long total_frames;
        std::vector<Shot> shots;
        std::vector<FrameRange> ranges;
    } rows[] = {
        {5, {}, 16, {{0, 5}}, {{0, 16}}},
        {0, {}, 40, {}, {{0, 40}}},
        {0, {}, 0, {}, {{0, 0}}},  // the empty grid keeps its single range even when empty
        {1, {}, 4, {}, {{0, 4}}},
        {2, {}, 7, {{0, 2}}, {{0, 7}}},
        {4, {}, 0, {{0, 4}}, {}},  // no frame count and no cut: no range at all
        // The last flagged frame (33) lies beyond the container's count: (33, 32) is dropped.
        {11, {10}, 32, {{0, 10}}, {{0, 33}}},
        {11, {5, 10}, 32, {{0, 5}, {5, 10}}, {{0, 18}, {18, 33}}},
        {6, {2, 3}, 20, {{0, 2}, {3, 6}}, {{0, 9}, {9, 12}, {12, 20}}},
        {6, {5}, 20, {{0, 5}}, {{0, 18}, {18, 20}}},
    };
    for (const auto& row : rows) {
        const Grid g = grid_with_cuts(row.samples, row.cuts);
        EXPECT_EQ(split_into_shots(g.sample_indices, g.is_cut), row.shots) << row.samples;
        EXPECT_EQ(shot_ranges_from(g.sample_indices, g.is_cut, row.total_frames), row.ranges)
            << row.samples;
    }
}

TEST(Shots, MismatchedGridIsRejected) {
    // Both directions are covered: too few flags here, too many in the next check.
    EXPECT_THROW(split_into_shots({3, 6}, {false}), std::invalid_argument);
    EXPECT_THROW(shot_ranges_from({3}, {false, true}, 10), std::invalid_argument);
}

// The sum is divided by the full window even at the edges: window 4 over six 4s covers k-2 to k+1,
// so the first result is (4 + 4) / 4 = 2.
TEST(Smooth, WindowAlignmentAndZerosOutsideTheCurve) {
    const struct {
        std::vector<double> curve;
        int window;
        std::vector<double> expected;
    } rows[] = {
        {{1, 2, 3, 4, 5}, 2, {0.5, 1.5, 2.5, 3.5, 4.5}},  // even: one more element before k
        {{3, 0, 0, 3}, 3, {1, 1, 1, 1}},
        {{4, 4, 4, 4, 4, 4}, 4, {2, 3, 4, 4, 4, 3}},
        {{3, 3, 3}, 5, {1.8, 1.8, 1.8}},  // window longer than the curve
        {{6}, 2, {3}},
        {{1, 2, 3}, 1, {1, 2, 3}},
        {{1, 2, 3}, 0, {1, 2, 3}},
        {{1, 2, 3}, -4, {1, 2, 3}},
        {{}, 1, {}},
    };
    for (const auto& row : rows) {
        const std::vector<double> out = smooth(row.curve, row.window);
        ASSERT_EQ(out.size(), row.expected.size()) << "window " << row.window;
        for (std::size_t k = 0; k < out.size(); ++k) {
            EXPECT_DOUBLE_EQ(out[k], row.expected[k]) << "window " << row.window << " at " << k;
        }
    }
}

TEST(Smooth, EmptyCurveWithARealWindowIsAnError) {
    EXPECT_THROW(smooth({}, 2), std::invalid_argument);
}

}  // namespace
}  // namespace brindo
