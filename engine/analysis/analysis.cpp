#include "engine/analysis/analysis.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#include <opencv2/videoio.hpp>
#include <optional>
#include <thread>

#include "engine/sys/live_registry.hpp"

namespace brindo {
namespace {

// Dense Farneback flow settings: a coarse, fast pyramid is enough to measure how much moves.
constexpr double FLOW_PYR_SCALE = 0.5;
constexpr int FLOW_LEVELS = 2;
constexpr int FLOW_WINSIZE = 15;
constexpr int FLOW_ITERATIONS = 2;
constexpr int FLOW_POLY_N = 5;
constexpr double FLOW_POLY_SIGMA = 1.1;
constexpr int FLOW_FLAGS = 0;

// Hue/saturation histogram: 6 hue units and 8 saturation units per bin.
constexpr int HIST_HUE_BINS = 30;
constexpr int HIST_SAT_BINS = 32;
constexpr float HIST_HUE_RANGE[] = {0, 180};
constexpr float HIST_SAT_RANGE[] = {0, 256};

// Keeps the uniformity defined for a field of zeros.
constexpr double UNIFORMITY_EPSILON = 1e-6;

// Sampled frames waiting for the flow thread. Each holds one full-size BGR frame, so the
// bound keeps memory flat however long the clip is, while letting decoding run ahead.
constexpr std::size_t PIPELINE_DEPTH = 3;

double _container_fps(const cv::VideoCapture& capture) {
    const double fps = capture.get(cv::CAP_PROP_FPS);
    return std::isfinite(fps) ? fps : 0.0;
}

long long _container_frame_count(const cv::VideoCapture& capture) {
    const double count = capture.get(cv::CAP_PROP_FRAME_COUNT);
    if (!std::isfinite(count)) return 0;
    constexpr double limit = static_cast<double>(std::numeric_limits<long long>::max() / 2);
    return static_cast<long long>(std::clamp(count, -limit, limit));
}

cv::Mat _analysis_image(const cv::Mat& frame) {
    cv::Mat small;
    cv::resize(frame, small, cv::Size(ANALYSIS_WIDTH, analysis_height(frame.cols, frame.rows)));
    return small;
}

cv::Mat _colour_histogram(const cv::Mat& small) {
    cv::Mat hsv;
    cv::cvtColor(small, hsv, cv::COLOR_BGR2HSV);
    const int channels[] = {0, 1};
    const int sizes[] = {HIST_HUE_BINS, HIST_SAT_BINS};
    const float* ranges[] = {HIST_HUE_RANGE, HIST_SAT_RANGE};
    cv::Mat hist;
    cv::calcHist(&hsv, 1, channels, cv::Mat(), hist, 2, sizes, ranges);
    cv::normalize(hist, hist);
    return hist;
}

struct FlowStats {
    double mean = 0;
    double uniformity = 0;
};

// Mean of the per-pixel flow magnitudes and their population standard deviation relative to
// that mean. Two passes in double precision: a near-uniform pan has a spread far below its
// mean, where a sum-of-squares formula would lose the digits that matter.
FlowStats _flow_stats(const cv::Mat& flow) {
    const auto count = static_cast<double>(flow.total());
    std::vector<double> magnitudes;
    magnitudes.reserve(flow.total());
    double sum = 0;
    for (int y = 0; y < flow.rows; ++y) {
        const auto* row = flow.ptr<cv::Vec2f>(y);
        for (int x = 0; x < flow.cols; ++x) {
            const double dx = row[x][0];
            const double dy = row[x][1];
            const double m = std::sqrt(dx * dx + dy * dy);
            magnitudes.push_back(m);
            sum += m;
        }
    }
    const double mean = sum / count;
    double squares = 0;
    for (const double m : magnitudes)
        squares += (m - mean) * (m - mean);
    const double stddev = std::sqrt(squares / count);
    return {mean, stddev / (mean + UNIFORMITY_EPSILON)};
}

cv::VideoCapture _open(const std::string& video_path) {
    // The FFmpeg backend only: other backends would read image-sequence patterns or pipelines
    // from what is meant to be a plain file path.
    return cv::VideoCapture(video_path, cv::CAP_FFMPEG);
}

// Reads every frame in decoding order and hands each sampled frame (number a multiple of
// FRAME_STRIDE) to `on_sample` as BGR together with its number. Frames in between are only
// decoded, never converted. Stops at the first frame that cannot be read. A sampled frame is
// converted into the buffer `frame` holds when on_sample is called for it; on_sample may
// swap in another buffer (a full-size frame is large, so buffers are reused, not reallocated).
template <typename OnSample>
void _read_sampled_frames(cv::VideoCapture& capture, cv::Mat& frame, OnSample on_sample) {
    for (int frame_number = 0;; ++frame_number) {
        if (!capture.grab()) break;
        if (frame_number % FRAME_STRIDE != 0) continue;
        // A cancelled job stops here rather than analysing the rest of a long clip.
        throw_if_cancelled();
        if (!capture.retrieve(frame) || frame.empty()) break;
        on_sample(frame_number);
    }
}

std::vector<bool> _cut_flags(const std::vector<double>& correlations) {
    std::vector<bool> flags;
    flags.reserve(correlations.size());
    for (const double c : correlations)
        flags.push_back(c < CUT_CORRELATION_THRESHOLD);
    return flags;
}

// Hands sampled frames from the decoding thread to the flow thread, in order, holding at
// most PIPELINE_DEPTH of them, and hands spent frame buffers back for reuse. `close` marks
// the end of the stream.
class FrameQueue {
  public:
    cv::Mat take_spare() {
        std::lock_guard lock(mutex_);
        if (spares_.empty()) return {};
        cv::Mat spare = std::move(spares_.back());
        spares_.pop_back();
        return spare;
    }
    void give_back(cv::Mat buffer) {
        std::lock_guard lock(mutex_);
        spares_.push_back(std::move(buffer));
    }
    void push(cv::Mat frame, int number) {
        std::unique_lock lock(mutex_);
        space_.wait(lock, [&] { return items_.size() < PIPELINE_DEPTH || abandoned_; });
        if (abandoned_) return;
        items_.push_back({std::move(frame), number});
        ready_.notify_one();
    }
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        ready_.notify_one();
    }
    // The consumer stops listening (after a failure); the producer must not block any longer.
    void abandon() {
        std::lock_guard lock(mutex_);
        abandoned_ = true;
        items_.clear();
        space_.notify_all();
    }
    bool abandoned() {
        std::lock_guard lock(mutex_);
        return abandoned_;
    }
    std::optional<std::pair<cv::Mat, int>> pop() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !items_.empty() || closed_; });
        if (items_.empty()) return std::nullopt;
        auto item = std::move(items_.front());
        items_.pop_front();
        space_.notify_one();
        return item;
    }

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable space_;
    std::deque<std::pair<cv::Mat, int>> items_;
    std::vector<cv::Mat> spares_;
    bool closed_ = false;
    bool abandoned_ = false;
};

}  // namespace

int analysis_height(int width, int height) {
    const double ratio = static_cast<double>(ANALYSIS_WIDTH) / width;
    return static_cast<int>(height * ratio);
}

MotionAnalysis compute_motion_curve(const std::string& video_path) {
    MotionAnalysis result;
    cv::VideoCapture capture = _open(video_path);
    if (!capture.isOpened()) return result;
    result.fps = _container_fps(capture);
    result.total_frames = _container_frame_count(capture);

    // Decoding stays on this thread (the capture is not thread-safe); the conversions and the
    // flow run on a second thread in frame order, so the samples are the same as in one loop.
    std::vector<double> correlations;
    FrameQueue queue;
    std::exception_ptr failure;
    std::thread analyser([&] {
        try {
            cv::Mat previous_grey;
            cv::Mat previous_hist;
            cv::Mat flow;
            while (auto item = queue.pop()) {
                const cv::Mat small = _analysis_image(item->first);
                queue.give_back(std::move(item->first));
                cv::Mat grey;
                cv::cvtColor(small, grey, cv::COLOR_BGR2GRAY);
                cv::Mat hist = _colour_histogram(small);
                if (!previous_grey.empty()) {
                    cv::calcOpticalFlowFarneback(previous_grey, grey, flow, FLOW_PYR_SCALE,
                                                 FLOW_LEVELS, FLOW_WINSIZE, FLOW_ITERATIONS,
                                                 FLOW_POLY_N, FLOW_POLY_SIGMA, FLOW_FLAGS);
                    const FlowStats stats = _flow_stats(flow);
                    result.curve.push_back(stats.mean);
                    result.uniformity.push_back(stats.uniformity);
                    correlations.push_back(
                        cv::compareHist(previous_hist, hist, cv::HISTCMP_CORREL));
                    result.sample_indices.push_back(item->second);
                }
                previous_grey = std::move(grey);
                previous_hist = std::move(hist);
            }
        } catch (...) {
            failure = std::current_exception();
            queue.abandon();
        }
    });
    std::exception_ptr reading_failure;
    try {
        cv::Mat frame;
        _read_sampled_frames(capture, frame, [&](int number) {
            if (queue.abandoned()) throw std::runtime_error("analysis thread stopped");
            queue.push(std::move(frame), number);
            frame = queue.take_spare();
        });
    } catch (...) {
        reading_failure = std::current_exception();
    }
    queue.close();
    analyser.join();
    capture.release();
    // The analyser's own failure is the cause when both stopped.
    if (failure) std::rethrow_exception(failure);
    if (reading_failure) std::rethrow_exception(reading_failure);

    result.is_cut = _cut_flags(correlations);
    return result;
}

CutAnalysis compute_cut_flags(const std::string& video_path) {
    CutAnalysis result;
    cv::VideoCapture capture = _open(video_path);
    if (!capture.isOpened()) return result;
    result.fps = _container_fps(capture);
    result.total_frames = _container_frame_count(capture);

    std::vector<double> correlations;
    cv::Mat previous_hist;
    cv::Mat frame;
    _read_sampled_frames(capture, frame, [&](int number) {
        cv::Mat hist = _colour_histogram(_analysis_image(frame));
        if (!previous_hist.empty()) {
            correlations.push_back(cv::compareHist(previous_hist, hist, cv::HISTCMP_CORREL));
            result.sample_indices.push_back(number);
        }
        previous_hist = std::move(hist);
    });
    capture.release();
    result.is_cut = _cut_flags(correlations);
    return result;
}

bool can_open_video(const std::string& video_path) {
    cv::VideoCapture capture = _open(video_path);
    return capture.isOpened();
}

std::optional<VideoFacts> read_video_facts(const std::string& video_path) {
    cv::VideoCapture capture = _open(video_path);
    if (!capture.isOpened()) return std::nullopt;
    VideoFacts facts;
    facts.fps = _container_fps(capture);
    facts.frames = _container_frame_count(capture);
    cv::Mat frame;
    facts.first_frame_decodes = capture.read(frame) && !frame.empty();
    return facts;
}

}  // namespace brindo
