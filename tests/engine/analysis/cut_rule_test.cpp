/*
 * Checks how cuts are flagged from two measurements per sample: the colour correlation and the
 * change of pattern. The first test feeds hand-written series to the flagging rule, with values on
 * and beside its limits. The others draw pictures, reduce them to structure images and compare
 * these, to show which differences count as a new pattern. The pattern limit, STRUCTURE_CUT_MIN,
 * links the two halves: a replaced picture has to exceed it, while a change of light or a small
 * moving subject has to stay far below.
 */
#include "engine/analysis/analysis_internal.hpp"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "engine/analysis/analysis.hpp"

namespace brindo::internal {
namespace {

// A correlation below 0.75 flags a sample by itself. A pattern change has to be at least 0.6 and
// at least three times the larger of its two neighbours: 0.75 beside 0.25 passes, while 0.9 beside
// 0.31 fails because three times 0.31 is 0.93. The second condition is what keeps pans and zooms
// from being flagged.
TEST(CutRule, ColoursOrAPatternReplacedBetweenSteadySamples) {
    const struct {
        std::string what;
        std::vector<double> correlations;
        std::vector<double> changes;
        std::vector<bool> expected;
    } rows[] = {
        {"no samples", {}, {}, {}},
        {"a still picture", {1, 1, 1, 1}, {0, 0, 0, 0}, {false, false, false, false}},
        {"colours alone, even at the ends",
         {0.5, 1, 1, 0.7},
         {0, 0, 0, 0},
         {true, false, false, true}},
        {"correlation exactly 0.75 is not a cut", {1, 0.75, 1}, {0, 0, 0}, {false, false, false}},
        {"a pattern replaced between steady samples",
         {1, 1, 1, 1, 1},
         {0.05, 0.1, 0.95, 0.05, 0.1},
         {false, false, true, false, false}},
        {"change exactly at the minimum", {1, 1, 1}, {0.1, 0.6, 0}, {false, true, false}},
        {"change exactly three times its busier neighbour",
         {1, 1, 1},
         {0.25, 0.75, 0.125},
         {false, true, false}},
        {"just below the minimum", {1, 1, 1}, {0, 0.59, 0}, {false, false, false}},
        {"a busier neighbour, within three times the change",
         {1, 1, 1},
         {0.1, 0.9, 0.31},
         {false, false, false}},
        {"a pan or zoom: the pattern changes sample after sample",
         {1, 1, 1, 1, 1, 1},
         {0, 0, 0.9, 0.95, 0.9, 0.92},
         {false, false, false, false, false, false}},
        {"a camera move that stops abruptly",
         {1, 1, 1, 1, 1},
         {0.9, 0.9, 0.95, 0.01, 0},
         {false, false, false, false, false}},
        {"a one-sample flash of a new pattern: into it and out of it",
         {1, 1, 1, 1},
         {0, 0.9, 0.9, 0},
         {false, false, false, false}},
        {"the first and last samples have one neighbour only",
         {1, 1, 1},
         {0.9, 0, 0.9},
         {false, false, false}},
        {"both rules at one sample give one flag", {1, 0.2, 1}, {0, 1, 0}, {false, true, false}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(cut_flags(row.correlations, row.changes), row.expected) << row.what;
}

// A 320x180 picture of smooth grey blobs, the kind of pattern the structure image keeps.
cv::Mat blobs(int seed) {
    cv::Mat noise(180, 320, CV_8UC1);
    // randu draws from this shared generator, so setting its state first makes each seed give the
    // same picture every time.
    cv::theRNG().state = seed;
    cv::randu(noise, 0, 256);
    cv::Mat smooth;
    // The empty size lets OpenCV derive the kernel from the sigma of 6.
    cv::GaussianBlur(noise, smooth, cv::Size(), 6);
    // Blurring averages the noise towards mid-grey, so the contrast is stretched back to the full
    // range.
    cv::normalize(smooth, smooth, 0, 255, cv::NORM_MINMAX);
    cv::Mat bgr;
    cv::cvtColor(smooth, bgr, cv::COLOR_GRAY2BGR);
    return bgr;
}

TEST(CutRule, StructureChangeIgnoresLightAndSmallSubjects) {
    const cv::Mat picture = blobs(7);
    cv::Mat mirrored, brighter, washed_out, other;
    cv::flip(picture, mirrored, 1);
    // Maps 0..255 to 90..243, so nothing saturates and the pattern survives with less contrast.
    picture.convertTo(brighter, -1, 0.6, 90);
    washed_out = cv::Mat(picture.size(), picture.type(), cv::Scalar::all(250));
    other = blobs(8);
    // A small textured square on a plain background, moved by half the picture.
    cv::Mat before(180, 320, CV_8UC3, cv::Scalar::all(48));
    // Cloned before the square is drawn, since a plain Mat copy would share its pixels and both
    // pictures would get both squares.
    cv::Mat after = before.clone();
    // The square covers 1600 of 57600 pixels, under 3 percent, and moves 160 pixels to the right.
    picture(cv::Rect(0, 0, 40, 40)).copyTo(before(cv::Rect(20, 70, 40, 40)));
    picture(cv::Rect(0, 0, 40, 40)).copyTo(after(cv::Rect(180, 70, 40, 40)));

    const auto change = [](const cv::Mat& a, const cv::Mat& b) {
        return structure_change(structure_image(a), structure_image(b));
    };
    EXPECT_NEAR(change(picture, picture), 0.0, 1e-6);
    EXPECT_LT(change(picture, brighter), 0.05);
    // A flat picture has no pattern to compare, which counts as no change at all.
    EXPECT_EQ(change(picture, washed_out), 0.0);
    EXPECT_EQ(change(before, after), 0.0);
    // Mirroring keeps every colour count the same, so only the arrangement can reveal this change.
    EXPECT_GT(change(picture, mirrored), STRUCTURE_CUT_MIN);
    EXPECT_GT(change(picture, other), STRUCTURE_CUT_MIN);
}

// The width becomes 64 and the height follows, rounded down: 568 * 64 / 320 is 113.6, giving 113.
// A one-row picture would come to 0 and is raised to the grid's row count. Only sizes are read, so
// the pixels are left unset.
TEST(CutRule, StructureImageKeepsTheAspectAndAtLeastOneRowPerBlock) {
    EXPECT_EQ(structure_image(cv::Mat(180, 320, CV_8UC3)).size(), cv::Size(64, 36));
    EXPECT_EQ(structure_image(cv::Mat(568, 320, CV_8UC3)).size(), cv::Size(64, 113));
    EXPECT_EQ(structure_image(cv::Mat(1, 320, CV_8UC3)).size(), cv::Size(64, STRUCTURE_GRID_ROWS));
}

}  // namespace
}  // namespace brindo::internal
