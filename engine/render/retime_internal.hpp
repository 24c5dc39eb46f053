// Internals of the frame-by-frame re-timing that tests check directly.
#pragma once

#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace brindo {

// The time map as the encoder reads it: piece j maps input T in [knots[j], knots[j+1]) to
// outputs[j] + slopes[j] * (T - knots[j]); the last piece runs on past the last knot.
struct TimeMapPieces {
    std::vector<double> knots;  // start of each piece
    std::vector<double> outputs;
    std::vector<double> slopes;
};

// Reads the pieces back from the setpts expression text, numbers exactly as written.
TimeMapPieces parse_timemap(const std::string& expr);

double map_time(const TimeMapPieces& map, double input_t);
// The input time the map sends to `output_t` (the map rises steadily).
double unmap_time(const TimeMapPieces& map, double output_t);

// Output frame k of a region shows input time T_k = map^-1(k / output_fps), with the
// rounding of the frame count (at most half a frame) taken up inside the ramp [t1, t4]: the
// first frame is source frame 0 and the frame after the last would be the source frame that
// starts the next piece, so the pieces before and after join on consecutive moments (at
// normal speed, the region ends on its last source frame).
struct RegionClock {
    TimeMapPieces map;
    double output_fps = 0;
    double shift = 0;      // output seconds the clock is moved by from the ramp's end on
    double ramp_from = 0;  // map output where the shift starts growing
    double ramp_to = 0;    // map output where it is complete
};

RegionClock region_clock(const TimeMapPieces& map, long long source_frames, double fps,
                          long long output_frames, double output_fps, double t1, double t4);
double clock_source_time(const RegionClock& clock, long long k);

// Occlusion-aware blend of two frames' plane toward fraction t (0 at `a`, 1 at `b`) along
// the flows between them. Flows and occlusion maps are on `grid`-sized fields (any scale of
// the plane); occlusion is 0 where a pixel is seen in both frames and 1 where it is not.
struct PairFlow {
    cv::Mat forward;         // CV_32FC2, a to b
    cv::Mat backward;        // CV_32FC2, b to a
    cv::Mat occluded_a;      // CV_32F, pixels of a not seen in b
    cv::Mat occluded_b;      // CV_32F, pixels of b not seen in a
    double match_error = 0;  // mean grey difference of b warped onto a
};

PairFlow pair_flow(const cv::Mat& grey_a, const cv::Mat& grey_b);
void blend_plane(const cv::Mat& a, const cv::Mat& b, const PairFlow& flow, double t, cv::Mat& out);

}  // namespace brindo
