// Steps of the cut test that the analysis tests reach directly. Not for other modules.
#pragma once

#include <opencv2/core.hpp>
#include <vector>

namespace brindo::internal {

// The structure image: the analysis image shrunk to this width (area averaging) and turned grey.
// At this size a cut still replaces every block's pattern, while compression noise and
// sub-pixel jitter are averaged away; it costs a tiny fraction of the flow.
inline constexpr int STRUCTURE_WIDTH = 64;

// The structure image is compared block by block on this grid, and the picture's change is the
// median block change: a cut changes most blocks, a subject moving over a still background only
// the few it crosses.
inline constexpr int STRUCTURE_GRID_COLUMNS = 4;
inline constexpr int STRUCTURE_GRID_ROWS = 3;

// A block whose grey levels spread less than this (standard deviation) has no pattern to
// compare; it counts as unchanged, so a flash that washes the picture out, a fade to black or a
// plain wall never looks like a new shot. Cuts to or from featureless pictures are left to the
// colour histograms.
inline constexpr double STRUCTURE_FLAT_STDDEV = 1.0;

// A sample is a cut by structure when its change is at least STRUCTURE_CUT_MIN and at least
// STRUCTURE_CUT_RATIO times the larger change of the two samples around it.
inline constexpr double STRUCTURE_CUT_MIN = 0.6;
inline constexpr double STRUCTURE_CUT_RATIO = 3.0;

// The grey structure image of an 8-bit BGR analysis image, single-precision floats.
cv::Mat structure_image(const cv::Mat& analysis_image);

// How much the pattern changed between two structure images of the same size, from 0 (same
// pattern, whatever the brightness and contrast) through 1 (unrelated) to 2 (inverted): the
// median over the grid's blocks of 1 minus the blocks' Pearson correlation, a block with no
// pattern in either image counting 0.
double structure_change(const cv::Mat& previous, const cv::Mat& current);

// The cut flags of a sample grid from each sample's colour histogram correlation and structure
// change (two sequences of the same length): the histogram rule or the structure rule.
std::vector<bool> cut_flags(const std::vector<double>& correlations,
                            const std::vector<double>& structure_changes);

}  // namespace brindo::internal
