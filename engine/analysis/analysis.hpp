// Motion, uniformity and cut analysis of a video file on the sample grid (every third frame).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/sys/job_context.hpp"
#include "engine/sys/job_progress.hpp"

namespace cv {
class Mat;
}

namespace brindo {

inline constexpr int ANALYSIS_WIDTH = 320;
inline constexpr int FRAME_STRIDE = 3;
inline constexpr double CUT_CORRELATION_THRESHOLD = 0.75;

// One analysis of the whole file. Sample k describes the step from frame 3k to frame 3(k+1);
// all per-sample sequences have the same length.
struct MotionAnalysis {
    double fps = 0;                   // the container's frame rate, 0 when unknown
    long long total_frames = 0;       // the container's frame count, truncated
    std::vector<double> curve;        // mean flow magnitude per sample
    std::vector<double> uniformity;   // population std / (mean + 1e-6) of the magnitudes
    std::vector<int> sample_indices;  // 3, 6, 9, ...
    std::vector<bool> is_cut;         // new shot: colours or pattern changed (see below)
};

// The cheaper pass: the same grid and cut flags, without optical flow.
struct CutAnalysis {
    double fps = 0;
    long long total_frames = 0;
    std::vector<int> sample_indices;
    std::vector<bool> is_cut;
};

// A sample is a cut when its hue/saturation histogram correlation with the previous sampled
// frame is strictly below CUT_CORRELATION_THRESHOLD, or when the picture's pattern is replaced at
// that sample while it holds steady at the samples around it (a cut between two shots of one
// scene keeps its colours). Both passes apply the same rule to the same images.
// Neither raises for an unreadable file: the grid is then empty.
// Both stop with CancelledError when `job` is cancelled and report the frames read to
// `progress`.
MotionAnalysis compute_motion_curve(JobContext& job, const std::string& video_path,
                                    const WorkSink& progress = {});
CutAnalysis compute_cut_flags(JobContext& job, const std::string& video_path,
                              const WorkSink& progress = {});

// Frames handed over in order by a reader other than the analysis's own: a feed calls
// `sample(frame, number)` for every frame whose number is a multiple of FRAME_STRIDE (BGR, any
// size; it is brought to the analysis size) and returns at the stream's end. `sample` may swap
// another buffer into `frame`. The feed reports its own progress and cancels by throwing.
using SampleSink = std::function<void(cv::Mat& frame, int number)>;
using FrameFeed = std::function<void(const SampleSink& sample)>;

// The same analyses of a feed's frames; `fps` and `total_frames` are left 0 for the caller,
// who knows them from the feed's source.
MotionAnalysis compute_motion_curve(JobContext& job, const FrameFeed& feed);
CutAnalysis compute_cut_flags(JobContext& job, const FrameFeed& feed);

// Height of the analysis image for a frame of width x height: the ratio ANALYSIS_WIDTH / width
// is taken first, in double precision, and the product truncated (122x366 gives 959).
int analysis_height(int width, int height);

// Whether the decoder can open the file at all; tells an unreadable file from a readable clip
// too short to give samples, which both analyse to an empty grid.
bool can_open_video(const std::string& video_path);

// What the container says about a file's video stream, and whether its first frame decodes.
struct VideoFacts {
    double fps = 0;
    long long frames = 0;
    bool first_frame_decodes = false;
    double pixels = 0;  // of one frame, as the container reports its size
    int width = 0;      // as the container reports it
    int height = 0;
    double seconds() const { return fps > 0 ? static_cast<double>(frames) / fps : 0.0; }
};
// Absent when the file does not open as a video at all (missing, empty, no index).
std::optional<VideoFacts> read_video_facts(const std::string& video_path);

}  // namespace brindo
