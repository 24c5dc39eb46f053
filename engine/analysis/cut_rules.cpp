// The cut rules both analysis passes share: the picture's coarse structure, how much of it a
// sample replaces, and which samples are cuts.
#include "engine/analysis/analysis_internal.hpp"

#include <algorithm>
#include <opencv2/imgproc.hpp>

#include "engine/analysis/analysis.hpp"

namespace brindo {

namespace internal {

cv::Mat structure_image(const cv::Mat& analysis_image) {
    // Very wide pictures still get one pixel row per grid row.
    const int height =
        std::max(STRUCTURE_GRID_ROWS, analysis_image.rows * STRUCTURE_WIDTH / analysis_image.cols);
    cv::Mat shrunk;
    cv::resize(analysis_image, shrunk, cv::Size(STRUCTURE_WIDTH, height), 0, 0, cv::INTER_AREA);
    cv::Mat grey;
    cv::cvtColor(shrunk, grey, cv::COLOR_BGR2GRAY);
    cv::Mat structure;
    grey.convertTo(structure, CV_32F);
    return structure;
}

double structure_change(const cv::Mat& previous, const cv::Mat& current) {
    CV_Assert(previous.size() == current.size() && previous.type() == CV_32F &&
              current.type() == CV_32F);
    std::vector<double> changes;
    changes.reserve(STRUCTURE_GRID_COLUMNS * STRUCTURE_GRID_ROWS);
    for (int row = 0; row < STRUCTURE_GRID_ROWS; ++row) {
        for (int column = 0; column < STRUCTURE_GRID_COLUMNS; ++column) {
            const cv::Range rows(row * previous.rows / STRUCTURE_GRID_ROWS,
                                 (row + 1) * previous.rows / STRUCTURE_GRID_ROWS);
            const cv::Range columns(column * previous.cols / STRUCTURE_GRID_COLUMNS,
                                    (column + 1) * previous.cols / STRUCTURE_GRID_COLUMNS);
            const cv::Mat a = previous(rows, columns);
            const cv::Mat b = current(rows, columns);
            cv::Scalar mean_a, spread_a, mean_b, spread_b;
            cv::meanStdDev(a, mean_a, spread_a);
            cv::meanStdDev(b, mean_b, spread_b);
            if (spread_a[0] < STRUCTURE_FLAT_STDDEV || spread_b[0] < STRUCTURE_FLAT_STDDEV) {
                changes.push_back(0.0);
                continue;
            }
            cv::Mat centred_a, centred_b;
            cv::subtract(a, mean_a, centred_a);
            cv::subtract(b, mean_b, centred_b);
            const double correlation = centred_a.dot(centred_b) /
                                       (static_cast<double>(a.total()) * spread_a[0] * spread_b[0]);
            changes.push_back(std::clamp(1.0 - correlation, 0.0, 2.0));
        }
    }
    // The upper median of the blocks: at least half of them must have changed this much.
    const auto middle = changes.begin() + changes.size() / 2;
    std::nth_element(changes.begin(), middle, changes.end());
    return *middle;
}

// The structure rule looks for a picture whose pattern is replaced at one sample while it
// holds steady just before and just after: the signature of a cut, whatever its colours.
// - A pan, a zoom or a shaking camera replaces the pattern too, but sample after sample: its
//   neighbours change about as much, so the ratio test fails. A camera move that starts or
//   stops abruptly has one busy neighbour, which is enough to refuse it.
// - A burst of subject movement changes only the blocks the subject crosses, not the median
//   block, and goes on for several samples.
// - A flash, a fade or a change of exposure alters brightness and contrast, which the
//   correlation ignores; where the light washes a block out, the block has no pattern and
//   counts as unchanged.
// The first and the last samples have only one neighbour and are judged by colour alone.
std::vector<bool> cut_flags(const std::vector<double>& correlations,
                            const std::vector<double>& structure_changes) {
    CV_Assert(correlations.size() == structure_changes.size());
    const std::size_t count = correlations.size();
    std::vector<bool> flags(count, false);
    for (std::size_t k = 0; k < count; ++k) {
        const bool colours_changed = correlations[k] < CUT_CORRELATION_THRESHOLD;
        bool pattern_replaced = false;
        if (k > 0 && k + 1 < count) {
            const double change = structure_changes[k];
            const double around = std::max(structure_changes[k - 1], structure_changes[k + 1]);
            pattern_replaced =
                change >= STRUCTURE_CUT_MIN && change >= STRUCTURE_CUT_RATIO * around;
        }
        flags[k] = colours_changed || pattern_replaced;
    }
    return flags;
}

}  // namespace internal

}  // namespace brindo
