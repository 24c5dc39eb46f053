// Flow between neighbouring source frames and the in-between pictures made along it.
#include <algorithm>
#include <cmath>
#include <opencv2/imgproc.hpp>

#include "engine/render/retime_internal.hpp"

namespace brindo {
namespace {

// DIS with the MEDIUM preset on a grid at most MAX_FLOW_WIDTH wide: the best quality for its
// time on moving and turning objects.
constexpr int FLOW_PRESET = cv::DISOpticalFlow::PRESET_MEDIUM;
// Forward/backward flow disagreement, in flow-grid pixels, from which a pixel starts to
// count as seen in only one frame, and from which it fully does.
constexpr float OCCLUSION_FROM_PX = 0.75f;
constexpr float OCCLUSION_FULL_PX = 2.5f;
// Weight left to each side when both look occluded, so the blend stays defined.
constexpr float MIN_BLEND_WEIGHT = 1e-3f;

// Absolute sampling positions p + flow(p) of a flow field.
cv::Mat positions_after(const cv::Mat& flow) {
    cv::Mat map(flow.size(), CV_32FC2);
    for (int y = 0; y < flow.rows; ++y) {
        const auto* f = flow.ptr<cv::Vec2f>(y);
        auto* m = map.ptr<cv::Vec2f>(y);
        for (int x = 0; x < flow.cols; ++x)
            m[x] = cv::Vec2f(x + f[x][0], y + f[x][1]);
    }
    return map;
}

// 1 where a pixel's flow does not come back to it through the other direction's flow or
// leaves the picture (seen in this frame only), 0 where it does, a ramp in between.
cv::Mat occlusion_of(const cv::Mat& there, const cv::Mat& back) {
    const cv::Mat map = positions_after(there);
    cv::Mat back_at;
    cv::remap(back, back_at, map, cv::noArray(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    cv::Mat occluded(there.size(), CV_32F);
    for (int y = 0; y < there.rows; ++y) {
        const auto* f = there.ptr<cv::Vec2f>(y);
        const auto* b = back_at.ptr<cv::Vec2f>(y);
        const auto* m = map.ptr<cv::Vec2f>(y);
        auto* o = occluded.ptr<float>(y);
        for (int x = 0; x < there.cols; ++x) {
            const bool outside =
                m[x][0] < 0 || m[x][1] < 0 || m[x][0] > there.cols - 1 || m[x][1] > there.rows - 1;
            const float e = std::hypot(f[x][0] + b[x][0], f[x][1] + b[x][1]);
            o[x] = outside ? 1.0f
                           : std::clamp(
                                 (e - OCCLUSION_FROM_PX) / (OCCLUSION_FULL_PX - OCCLUSION_FROM_PX),
                                 0.0f, 1.0f);
        }
    }
    return occluded;
}

// The value at the grid point nearest (x, y), clamped to the grid. Truncating x + 0.5 rounds
// every position that the clamp does not replace anyway.
inline float at_nearest(const cv::Mat& m, float x, float y) {
    const int xi = std::clamp(static_cast<int>(x + 0.5f), 0, m.cols - 1);
    const int yi = std::clamp(static_cast<int>(y + 0.5f), 0, m.rows - 1);
    return m.ptr<float>(yi)[xi];
}

// out = a + (b - a) * share, rounded. A share between 0 and 1 keeps the value between the two
// samples, so the rounding needs no clamp.
inline uchar mix(uchar a, uchar b, float share) {
    const float va = a;
    return static_cast<uchar>(va + (b - va) * share + 0.5f);
}

// Grid positions (or shares) turned into a plane's: the same picture point, in the plane's
// pixel coordinates and at its size.
void to_plane(const cv::Mat& grid_map, cv::Size plane, cv::Mat& scaled, cv::Mat& out) {
    const float sx = static_cast<float>(plane.width) / grid_map.cols;
    const float sy = static_cast<float>(plane.height) / grid_map.rows;
    scaled.create(grid_map.size(), grid_map.type());
    for (int y = 0; y < grid_map.rows; ++y) {
        const auto* g = grid_map.ptr<cv::Vec2f>(y);
        auto* s = scaled.ptr<cv::Vec2f>(y);
        for (int x = 0; x < grid_map.cols; ++x)
            s[x] = cv::Vec2f((g[x][0] + 0.5f) * sx - 0.5f, (g[x][1] + 0.5f) * sy - 0.5f);
    }
    cv::resize(scaled, out, plane, 0, 0, cv::INTER_LINEAR);
}

}  // namespace

cv::Size flow_grid_size(cv::Size picture) {
    int w = picture.width, h = picture.height;
    while (w > MAX_FLOW_WIDTH) {
        w = (w + 1) / 2;
        h = (h + 1) / 2;
    }
    return {w, h};
}

FlowMeter::FlowMeter()
    : forward_(cv::DISOpticalFlow::create(FLOW_PRESET)),
      backward_(cv::DISOpticalFlow::create(FLOW_PRESET)) {}

PairFlow FlowMeter::measure(const cv::Mat& grey_a, const cv::Mat& grey_b) {
    PairFlow pair;
    // Both directions at once. The flows start empty: DIS would take a flow of the right size
    // as its first guess.
    cv::parallel_for_(cv::Range(0, 2), [&](const cv::Range& range) {
        for (int d = range.start; d < range.end; ++d) {
            if (d == 0) {
                forward_->calc(grey_a, grey_b, pair.forward);
            } else {
                backward_->calc(grey_b, grey_a, pair.backward);
            }
        }
    });
    pair.occluded_a = occlusion_of(pair.forward, pair.backward);
    pair.occluded_b = occlusion_of(pair.backward, pair.forward);
    cv::Mat warped, diff;
    cv::remap(grey_b, warped, positions_after(pair.forward), cv::noArray(), cv::INTER_LINEAR,
              cv::BORDER_REPLICATE);
    cv::absdiff(grey_a, warped, diff);
    pair.match_error = cv::mean(diff)[0];
    return pair;
}

void FrameSynthesiser::prepare(const PairFlow& flow, double t) {
    const cv::Size grid = flow.forward.size();
    map_a_.create(grid, CV_32FC2);
    map_b_.create(grid, CV_32FC2);
    weight_b_.create(grid, CV_32F);
    const float tf = static_cast<float>(t);
    // Flows from the in-between moment back to each frame, from the two measured flows: exact
    // for steady motion and right at both ends of the interval.
    const float f0 = -(1 - tf) * tf, b0 = tf * tf;
    const float f1 = (1 - tf) * (1 - tf), b1 = -tf * (1 - tf);
    cv::parallel_for_(cv::Range(0, grid.height), [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
            const auto* fw = flow.forward.ptr<cv::Vec2f>(y);
            const auto* bw = flow.backward.ptr<cv::Vec2f>(y);
            auto* ma = map_a_.ptr<cv::Vec2f>(y);
            auto* mb = map_b_.ptr<cv::Vec2f>(y);
            float* share = weight_b_.ptr<float>(y);
            for (int x = 0; x < grid.width; ++x) {
                const float ax = x + f0 * fw[x][0] + b0 * bw[x][0];
                const float ay = y + f0 * fw[x][1] + b0 * bw[x][1];
                const float bx = x + f1 * fw[x][0] + b1 * bw[x][0];
                const float by = y + f1 * fw[x][1] + b1 * bw[x][1];
                // A pixel of one frame that the other frame does not show (covered or
                // revealed between them) takes its colour from the frame that shows it.
                const float hidden_a = at_nearest(flow.occluded_a, ax, ay);
                const float hidden_b = at_nearest(flow.occluded_b, bx, by);
                float wa = (1 - tf) * (1 - hidden_b);
                float wb = tf * (1 - hidden_a);
                if (wa + wb < MIN_BLEND_WEIGHT) {
                    wa = 1 - tf;
                    wb = tf;
                }
                ma[x] = cv::Vec2f(ax, ay);
                mb[x] = cv::Vec2f(bx, by);
                share[x] = wb / (wa + wb);
            }
        }
    });
}

void FrameSynthesiser::plane(int slot, const cv::Mat& a, const cv::Mat& b, cv::Mat* out) {
    CV_Assert((a.type() == CV_8UC1 || a.type() == CV_8UC2) && a.type() == b.type() &&
              a.size() == b.size());
    const cv::Mat* map_a = &map_a_;
    const cv::Mat* map_b = &map_b_;
    const cv::Mat* weight = &weight_b_;
    if (a.size() != map_a_.size()) {
        PlaneMaps& p = planes_[slot];
        to_plane(map_a_, a.size(), p.scaled_a, p.map_a);
        to_plane(map_b_, a.size(), p.scaled_b, p.map_b);
        cv::resize(weight_b_, p.weight, a.size(), 0, 0, cv::INTER_LINEAR);
        map_a = &p.map_a;
        map_b = &p.map_b;
        weight = &p.weight;
    }
    cv::remap(a, warped_a_, *map_a, cv::noArray(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    cv::remap(b, warped_b_, *map_b, cv::noArray(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    const bool interleaved = a.channels() == 2;
    cv::parallel_for_(cv::Range(0, a.rows), [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
            const uchar* pa = warped_a_.ptr<uchar>(y);
            const uchar* pb = warped_b_.ptr<uchar>(y);
            const float* w = weight->ptr<float>(y);
            if (!interleaved) {
                uchar* o = out[0].ptr<uchar>(y);
                for (int x = 0; x < a.cols; ++x)
                    o[x] = mix(pa[x], pb[x], w[x]);
            } else {
                uchar* o0 = out[0].ptr<uchar>(y);
                uchar* o1 = out[1].ptr<uchar>(y);
                for (int x = 0; x < a.cols; ++x) {
                    o0[x] = mix(pa[2 * x], pb[2 * x], w[x]);
                    o1[x] = mix(pa[2 * x + 1], pb[2 * x + 1], w[x]);
                }
            }
        }
    });
}

}  // namespace brindo
