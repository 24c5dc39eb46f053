// Internals of the frame-by-frame re-timing that tests check directly.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <opencv2/video/tracking.hpp>
#include "engine/render/time_map.hpp"

namespace brindo {

// Output frame k of a region shows input time T_k = map^-1(k / output_fps), with the
// rounding of the frame count (at most half a frame) taken up inside the ramp [t1, t4]: the
// first frame is source frame 0 and the frame after the last would be the source frame that
// starts the next piece, so the pieces before and after join on consecutive moments (at
// normal speed, the region ends on its last source frame).
struct RegionClock {
    TimeMap map;
    double output_fps = 0;
    double shift = 0;      // output seconds the clock is moved by from the ramp's end on
    double ramp_from = 0;  // map output where the shift starts growing
    double ramp_to = 0;    // map output where it is complete
};

RegionClock region_clock(const TimeMap& map, long long source_frames, double fps,
                         long long output_frames, double output_fps, double t1, double t4);
double clock_source_time(const RegionClock& clock, long long k);

// How much of a re-timing run is in flight, for pictures of `frame_bytes` (yuv420p) on a
// machine of `cores` cores: pictures of up to 1080p keep the counts that keep the workers
// busy; larger ones fewer, so that a 4K run holds about 15 pictures instead of 33.
struct RunSizing {
    std::size_t workers = 0;       // threads that measure flows and make pictures
    std::size_t decode_queue = 0;  // decoded pictures waiting for the flow stage
    std::size_t segments = 0;      // pairs waiting for the scheduler, their flows on the way
    std::size_t window = 0;        // output frames on the way to the encoder
    bool operator==(const RunSizing&) const = default;
};
RunSizing run_sizing(std::size_t frame_bytes, unsigned cores);

// A pair of neighbouring source frames as the synthesis sees it, measured on the flow grid
// (the luma plane at flow_grid_size). Occlusion is 0 where a pixel is seen in both frames and
// 1 where it is not.
struct PairFlow {
    cv::Mat forward;         // CV_32FC2, a to b
    cv::Mat backward;        // CV_32FC2, b to a
    cv::Mat occluded_a;      // CV_32F, pixels of a not seen in b
    cv::Mat occluded_b;      // CV_32F, pixels of b not seen in a
    double match_error = 0;  // mean grey difference of b warped onto a
};

// Flow is measured on the luma plane halved until it is at most this wide: 960 columns for
// 1080p and 4K, the whole picture for small ones.
inline constexpr int MAX_FLOW_WIDTH = 1024;
cv::Size flow_grid_size(cv::Size picture);

// Dense flow both ways between two greys of flow-grid size. The DIS instances and their
// buffers are kept from pair to pair; one meter serves one thread.
class FlowMeter {
  public:
    // `spread`: both directions at once on the library's threads; without, one after the
    // other on the caller's (which then measures other pairs beside it).
    explicit FlowMeter(bool spread = true);
    PairFlow measure(const cv::Mat& grey_a, const cv::Mat& grey_b);

  private:
    cv::Ptr<cv::DISOpticalFlow> forward_, backward_;
    bool spread_;
};

// Makes in-between pictures: prepare() finds, on the flow grid, where each pixel of the
// moment t (0 at frame a, 1 at frame b) comes from in both frames and how much each frame
// counts (occlusion-aware); plane() then warps and blends one plane of any size, one or two
// interleaved channels, into one output plane per channel. Working images are kept between
// frames, so a run of frames allocates nothing after the first.
class FrameSynthesiser {
  public:
    // `spread`: each picture's rows are shared among the library's threads; without, the
    // caller's thread makes it alone (cheaper in all, where pictures are made side by side).
    explicit FrameSynthesiser(bool spread = true) : spread_(spread) {}
    void prepare(const PairFlow& flow, double t);
    // `slot` keeps the resized maps of planes of different sizes apart (0 luma, 1 chroma).
    void plane(int slot, const cv::Mat& a, const cv::Mat& b, cv::Mat* out);

  private:
    struct PlaneMaps {
        cv::Mat scaled_a, scaled_b;  // grid maps in the plane's pixel coordinates
        cv::Mat map_a, map_b, weight;
    };
    cv::Mat map_a_, map_b_;  // CV_32FC2 sampling positions on the grid
    cv::Mat weight_b_;       // CV_32F share of frame b
    PlaneMaps planes_[2];
    cv::Mat warped_a_, warped_b_;
    bool spread_;
};

}  // namespace brindo
