// Flow between neighbouring source frames and the in-between pictures made along it.
#include <algorithm>
#include <cmath>
#include <functional>
#include <opencv2/imgproc.hpp>

#include "engine/render/retime_internal.hpp"

namespace brindo {
namespace {

// DIS with the FAST preset on a grid at most MAX_FLOW_WIDTH wide. MEDIUM scored within a few
// tenths of a dB of it on moving, turning and occluding test scenes, at three times its cost:
// at 1080p that cost alone would double the encoder's time.
constexpr int FLOW_PRESET = cv::DISOpticalFlow::PRESET_FAST;
// Forward/backward flow disagreement, in flow-grid pixels, from which a pixel starts to
// count as seen in only one frame, and from which it fully does.
constexpr float OCCLUSION_FROM_PX = 0.75f;
constexpr float OCCLUSION_FULL_PX = 2.5f;
// Weight left to each side when both look occluded, so the blend stays defined.
constexpr float MIN_BLEND_WEIGHT = 1e-3f;

// `body` over `range`, shared among the library's threads when `spread`.
void for_rows(bool spread, const cv::Range& range,
              const std::function<void(const cv::Range&)>& body) {
    if (spread) {
        cv::parallel_for_(range, body);
    } else {
        body(range);
    }
}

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
// leaves the picture (seen in this frame only), 0 where it does, a ramp in between. `map` is
// positions_after(there).
cv::Mat occlusion_of(const cv::Mat& there, const cv::Mat& map, const cv::Mat& back) {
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

// The grid point nearest (x, y), clamped to the grid. Truncating x + 0.5 rounds every
// position that the clamp does not replace anyway.
inline cv::Point nearest(cv::Size grid, float x, float y) {
    return {std::clamp(static_cast<int>(x + 0.5f), 0, grid.width - 1),
            std::clamp(static_cast<int>(y + 0.5f), 0, grid.height - 1)};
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

// Bilinear sample of channel `c` of a plane of CN interleaved channels at (x + fx, y + fy), fx
// and fy in [0, 1), edges repeated outwards.
template <int CN>
inline float sample(const cv::Mat& plane, int c, int x, int y, float fx, float fy) {
    const int x0 = std::clamp(x, 0, plane.cols - 1) * CN + c;
    const int x1 = std::clamp(x + 1, 0, plane.cols - 1) * CN + c;
    const int y0 = std::clamp(y, 0, plane.rows - 1), y1 = std::clamp(y + 1, 0, plane.rows - 1);
    const uchar* r0 = plane.ptr<uchar>(y0);
    const uchar* r1 = plane.ptr<uchar>(y1);
    const float top = r0[x0] + (r0[x1] - r0[x0]) * fx;
    const float bottom = r1[x0] + (r1[x1] - r1[x0]) * fx;
    return top + (bottom - top) * fy;
}

// A displacement split into whole pixels and the fraction that sets the bilinear weights.
struct Step {
    int x, y;
    float fx, fy;
};
inline Step step_of(float dx, float dy) {
    const float x = std::floor(dx), y = std::floor(dy);
    return {static_cast<int>(x), static_cast<int>(y), dx - x, dy - y};
}

// Whether every bilinear sample of the pixels [x0, x_end) x [y0, y_end) moved by `d` lies
// inside the plane, so that the samples need no clamping.
inline bool inside_for(const cv::Mat& plane, int x0, int x_end, int y0, int y_end, const Step& d) {
    return x0 + d.x >= 0 && x_end + d.x < plane.cols && y0 + d.y >= 0 && y_end + d.y < plane.rows;
}

// A whole 2x2 cell moved by `da` in a and `db` in b, from the 3x3 samples of each frame that
// its four pixels share: each row's horizontal blend is made once and serves the output rows
// above and below it. The arithmetic, and so every value, is that of the general cell loop.
inline void two_by_two(const uchar* a, size_t a_step, const Step& da, const uchar* b, size_t b_step,
                       const Step& db, float share, uchar* out, size_t out_step) {
    float ha[3][2], hb[3][2];
    for (int r = 0; r < 3; ++r) {
        const uchar* pa = a + r * a_step;
        const uchar* pb = b + r * b_step;
        for (int c = 0; c < 2; ++c) {
            ha[r][c] = pa[c] + (pa[c + 1] - pa[c]) * da.fx;
            hb[r][c] = pb[c] + (pb[c + 1] - pb[c]) * db.fx;
        }
    }
    for (int r = 0; r < 2; ++r) {
        uchar* o = out + r * out_step;
        for (int c = 0; c < 2; ++c) {
            const float va = ha[r][c] + (ha[r + 1][c] - ha[r][c]) * da.fy;
            const float vb = hb[r][c] + (hb[r + 1][c] - hb[r][c]) * db.fy;
            o[c] = static_cast<uchar>(va + (vb - va) * share + 0.5f);
        }
    }
}

// One plane of CN interleaved channels whose size is `scale` whole times the grid's, into one
// output plane per channel. The flow is smooth at the grid's scale: each cell's scale x scale
// pixels move by the cell's displacement, so one set of bilinear weights per frame serves the
// whole cell and no full-size sampling map is ever made.
template <int CN>
void cells_of(bool spread, const cv::Mat& map_a, const cv::Mat& map_b, const cv::Mat& weight_b,
              const cv::Mat& a, const cv::Mat& b, int scale, cv::Mat* out) {
    for_rows(spread, cv::Range(0, map_a.rows), [&](const cv::Range& rows) {
        for (int gy = rows.start; gy < rows.end; ++gy) {
            const auto* ma = map_a.ptr<cv::Vec2f>(gy);
            const auto* mb = map_b.ptr<cv::Vec2f>(gy);
            const float* share = weight_b.ptr<float>(gy);
            const int y_end = std::min(a.rows, (gy + 1) * scale);
            for (int gx = 0; gx < map_a.cols; ++gx) {
                const Step da = step_of((ma[gx][0] - gx) * scale, (ma[gx][1] - gy) * scale);
                const Step db = step_of((mb[gx][0] - gx) * scale, (mb[gx][1] - gy) * scale);
                const int x0 = gx * scale, y0 = gy * scale;
                const int x_end = std::min(a.cols, x0 + scale);
                const bool inside = inside_for(a, x0, x_end, y0, y_end, da) &&
                                    inside_for(b, x0, x_end, y0, y_end, db);
                if constexpr (CN == 1) {
                    if (inside && x_end - x0 == 2 && y_end - y0 == 2) {
                        two_by_two(a.ptr<uchar>(y0 + da.y) + x0 + da.x, a.step[0], da,
                                   b.ptr<uchar>(y0 + db.y) + x0 + db.x, b.step[0], db, share[gx],
                                   out[0].ptr<uchar>(y0) + x0, out[0].step[0]);
                        continue;
                    }
                }
                for (int y = y0; y < y_end; ++y) {
                    for (int c = 0; c < CN; ++c) {
                        uchar* o = out[c].ptr<uchar>(y);
                        if (inside) {
                            const uchar* a0 = a.ptr<uchar>(y + da.y) + da.x * CN + c;
                            const uchar* a1 = a0 + a.step[0];
                            const uchar* b0 = b.ptr<uchar>(y + db.y) + db.x * CN + c;
                            const uchar* b1 = b0 + b.step[0];
                            for (int x = x0; x < x_end; ++x) {
                                const int i = x * CN;
                                const float at = a0[i] + (a0[i + CN] - a0[i]) * da.fx;
                                const float ab = a1[i] + (a1[i + CN] - a1[i]) * da.fx;
                                const float bt = b0[i] + (b0[i + CN] - b0[i]) * db.fx;
                                const float bb = b1[i] + (b1[i + CN] - b1[i]) * db.fx;
                                const float va = at + (ab - at) * da.fy;
                                const float vb = bt + (bb - bt) * db.fy;
                                o[x] = static_cast<uchar>(va + (vb - va) * share[gx] + 0.5f);
                            }
                            continue;
                        }
                        for (int x = x0; x < x_end; ++x) {
                            const float va = sample<CN>(a, c, x + da.x, y + da.y, da.fx, da.fy);
                            const float vb = sample<CN>(b, c, x + db.x, y + db.y, db.fx, db.fy);
                            o[x] = static_cast<uchar>(va + (vb - va) * share[gx] + 0.5f);
                        }
                    }
                }
            }
        }
    });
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

FlowMeter::FlowMeter(bool spread)
    : forward_(cv::DISOpticalFlow::create(FLOW_PRESET)),
      backward_(cv::DISOpticalFlow::create(FLOW_PRESET)),
      spread_(spread) {}

PairFlow FlowMeter::measure(const cv::Mat& grey_a, const cv::Mat& grey_b) {
    PairFlow pair;
    // Both directions at once. The flows start empty: DIS would take a flow of the right size
    // as its first guess.
    for_rows(spread_, cv::Range(0, 2), [&](const cv::Range& range) {
        for (int d = range.start; d < range.end; ++d) {
            if (d == 0) {
                forward_->calc(grey_a, grey_b, pair.forward);
            } else {
                backward_->calc(grey_b, grey_a, pair.backward);
            }
        }
    });
    const cv::Mat after_forward = positions_after(pair.forward);
    pair.occluded_a = occlusion_of(pair.forward, after_forward, pair.backward);
    pair.occluded_b = occlusion_of(pair.backward, positions_after(pair.backward), pair.forward);
    cv::Mat warped, diff;
    cv::remap(grey_b, warped, after_forward, cv::noArray(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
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
    // First guess of the flows from the in-between moment back to each frame: the two measured
    // flows at the pixel's place at that moment, combined so as to be exact for steady motion
    // and right at both ends of the interval.
    const float f0 = -(1 - tf) * tf, b0 = tf * tf;
    const float f1 = (1 - tf) * (1 - tf), b1 = -tf * (1 - tf);
    for_rows(spread_, cv::Range(0, grid.height), [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
            const auto* fw = flow.forward.ptr<cv::Vec2f>(y);
            const auto* bw = flow.backward.ptr<cv::Vec2f>(y);
            auto* ma = map_a_.ptr<cv::Vec2f>(y);
            auto* mb = map_b_.ptr<cv::Vec2f>(y);
            float* share = weight_b_.ptr<float>(y);
            for (int x = 0; x < grid.width; ++x) {
                float ax = x + f0 * fw[x][0] + b0 * bw[x][0];
                float ay = y + f0 * fw[x][1] + b0 * bw[x][1];
                float bx = x + f1 * fw[x][0] + b1 * bw[x][0];
                float by = y + f1 * fw[x][1] + b1 * bw[x][1];
                const cv::Point pa = nearest(grid, ax, ay), pb = nearest(grid, bx, by);
                const float hidden_a = flow.occluded_a.ptr<float>(pa.y)[pa.x];
                const float hidden_b = flow.occluded_b.ptr<float>(pb.y)[pb.x];
                // Then one straight path through both frames, set by the motion of the piece
                // of picture found there: the forward flow at its place in a and the reversed
                // backward flow at its place in b, averaged over the frames that see it. Near
                // a moving edge the flows at the in-between place belong to both sides of it,
                // while these belong to the piece itself, so an object keeps its edges instead
                // of a strip of background. The flows' errors follow the texture they were
                // measured on, so both frames then agree on where that texture goes, and the
                // average halves what the two measurements do not share. Where neither frame
                // seems to see the piece, both count. The flow is smooth at the grid's scale,
                // so the nearest grid point's flow serves.
                float seen_a = 1 - hidden_a, seen_b = 1 - hidden_b;
                if (seen_a + seen_b < MIN_BLEND_WEIGHT) seen_a = seen_b = 1;
                const cv::Vec2f motion = (seen_a * flow.forward.ptr<cv::Vec2f>(pa.y)[pa.x] -
                                          seen_b * flow.backward.ptr<cv::Vec2f>(pb.y)[pb.x]) /
                                         (seen_a + seen_b);
                ax = x - tf * motion[0];
                ay = y - tf * motion[1];
                bx = x + (1 - tf) * motion[0];
                by = y + (1 - tf) * motion[1];
                // A pixel of one frame that the other frame does not show (covered or
                // revealed between them) takes its colour from the frame that shows it. The
                // occlusion read at the first places serves: the path moves them little, and
                // reading it again where the path ends scored no better.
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
    const int scale = a.cols / map_a_.cols;
    // Cells pay off where they save a full-size map: single planes, and interleaved planes
    // larger than the grid. Interleaved planes of the grid's own size go through remap, which
    // samples them faster than the cell loop does pixel by pixel.
    const bool whole_cells = scale >= 1 && (map_a_.cols - 1) * scale < a.cols &&
                             map_a_.cols * scale >= a.cols && (map_a_.rows - 1) * scale < a.rows &&
                             map_a_.rows * scale >= a.rows;
    if (whole_cells && a.channels() == 1) {
        cells_of<1>(spread_, map_a_, map_b_, weight_b_, a, b, scale, out);
        return;
    }
    if (whole_cells && scale >= 2) {
        cells_of<2>(spread_, map_a_, map_b_, weight_b_, a, b, scale, out);
        return;
    }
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
    for_rows(spread_, cv::Range(0, a.rows), [&](const cv::Range& rows) {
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
