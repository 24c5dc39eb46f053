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

#include "engine/analysis/analysis_internal.hpp"
#include "engine/base/bounded_queue.hpp"
#include "engine/sys/job_context.hpp"

namespace brindo {
namespace {

// Dense Farneback flow settings: a coarse, fast pyramid is enough to measure how much moves.
constexpr double MOTION_FLOW_PYR_SCALE = 0.5;
constexpr int MOTION_FLOW_LEVELS = 2;
constexpr int MOTION_FLOW_WINSIZE = 15;
constexpr int MOTION_FLOW_ITERATIONS = 2;
constexpr int MOTION_FLOW_POLY_N = 5;
constexpr double MOTION_FLOW_POLY_SIGMA = 1.1;
constexpr int MOTION_FLOW_FLAGS = 0;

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

double container_fps(const cv::VideoCapture& capture) {
    const double fps = capture.get(cv::CAP_PROP_FPS);
    return std::isfinite(fps) ? fps : 0.0;
}

long long container_frame_count(const cv::VideoCapture& capture) {
    const double count = capture.get(cv::CAP_PROP_FRAME_COUNT);
    if (!std::isfinite(count)) return 0;
    constexpr double limit = static_cast<double>(std::numeric_limits<long long>::max() / 2);
    return static_cast<long long>(std::clamp(count, -limit, limit));
}

cv::Mat to_analysis_size(const cv::Mat& frame) {
    cv::Mat small;
    cv::resize(frame, small, cv::Size(ANALYSIS_WIDTH, analysis_height(frame.cols, frame.rows)));
    return small;
}

cv::Mat colour_histogram(const cv::Mat& small) {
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
FlowStats flow_stats(const cv::Mat& flow) {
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

cv::VideoCapture open_video(const std::string& video_path) {
    // The FFmpeg backend only: other backends would read image-sequence patterns or pipelines
    // from what is meant to be a plain file path.
    return cv::VideoCapture(video_path, cv::CAP_FFMPEG);
}

// Reads every frame in decoding order and hands each sampled frame (number a multiple of
// FRAME_STRIDE) to `on_sample` as BGR together with its number. Frames in between are only
// decoded, never converted. Stops at the first frame that cannot be read. A sampled frame is
// converted into the buffer `frame` holds when on_sample is called for it; on_sample may
// swap in another buffer (a full-size frame is large, so buffers are reused, not reallocated).
// Frames read are reported to `progress` out of `total_frames`.
template <typename OnSample>
void read_sampled_frames(const JobContext& job, cv::VideoCapture& capture, cv::Mat& frame,
                         long long total_frames, const WorkSink& progress, OnSample on_sample) {
    for (int frame_number = 0;; ++frame_number) {
        if (!capture.grab()) break;
        if (frame_number % FRAME_STRIDE != 0) continue;
        // A cancelled job stops here rather than analysing the rest of a long clip.
        job.throw_if_cancelled();
        report_work(progress, frame_number, static_cast<double>(total_frames));
        if (!capture.retrieve(frame) || frame.empty()) break;
        on_sample(frame_number);
    }
}

// Spent frame buffers handed back by the flow thread for the decoding thread to fill again: a
// full-size frame is large, so buffers are reused, not reallocated.
class SpareFrames {
  public:
    cv::Mat take() {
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

  private:
    std::mutex mutex_;
    std::vector<cv::Mat> spares_;
};

// Neighbouring sampled frames whose flow is measured together, the pairs shared among a few
// threads of the job's own: the flow is most of the analysis, and the pairs do not depend on
// each other. The results are the same as one pair after the other; a batch holds its greys
// only until it is measured, so memory stays flat however long the clip is. The threads end
// with their batch, so none outlives a cancelled job (a library thread pool would).
constexpr std::size_t FLOW_BATCH_PAIRS = 8;
constexpr unsigned FLOW_BATCH_THREADS = 4;

struct FlowPair {
    cv::Mat previous, current;  // analysis-size greys
    int number = 0;             // the later frame's number
};

// The flows of a batch of pairs, measured in parallel into `stats` (one per pair, in order)
// between start() and finish(), while the next batch is being gathered.
class FlowBatch {
  public:
    FlowBatch() = default;
    FlowBatch(const FlowBatch&) = delete;
    FlowBatch& operator=(const FlowBatch&) = delete;
    ~FlowBatch() { join(); }

    std::vector<FlowPair> pairs;
    std::vector<FlowStats> stats;

    void start() {
        stats.assign(pairs.size(), {});
        const std::size_t threads = std::min<std::size_t>(
            pairs.size(), std::clamp(std::thread::hardware_concurrency(), 1u, FLOW_BATCH_THREADS));
        errors_.assign(threads, nullptr);
        for (std::size_t t = 0; t < threads; ++t) {
            threads_.emplace_back([this, t, threads] {
                try {
                    measure_every(t, threads);
                } catch (...) {
                    errors_[t] = std::current_exception();
                }
            });
        }
    }
    // Waits for the flows; rethrows the first thread's failure.
    void finish() {
        join();
        for (const std::exception_ptr& error : errors_)
            if (error) std::rethrow_exception(error);
        errors_.clear();
    }

  private:
    void join() {
        for (std::thread& thread : threads_)
            if (thread.joinable()) thread.join();
        threads_.clear();
    }
    // Pairs first, first + step, first + 2 step, ...
    void measure_every(std::size_t first, std::size_t step) {
        cv::Mat flow;
        for (std::size_t k = first; k < pairs.size(); k += step) {
            const FlowPair& pair = pairs[k];
            cv::calcOpticalFlowFarneback(pair.previous, pair.current, flow, MOTION_FLOW_PYR_SCALE,
                                         MOTION_FLOW_LEVELS, MOTION_FLOW_WINSIZE,
                                         MOTION_FLOW_ITERATIONS, MOTION_FLOW_POLY_N,
                                         MOTION_FLOW_POLY_SIGMA, MOTION_FLOW_FLAGS);
            stats[k] = flow_stats(flow);
        }
    }

    std::vector<std::thread> threads_;
    std::vector<std::exception_ptr> errors_;
};

}  // namespace

int analysis_height(int width, int height) {
    const double ratio = static_cast<double>(ANALYSIS_WIDTH) / width;
    return static_cast<int>(height * ratio);
}

namespace {

// The file's sampled frames, decoded by `capture`, as a feed.
FrameFeed capture_feed(const JobContext& job, cv::VideoCapture& capture, long long total_frames,
                       const WorkSink& progress) {
    return [&job, &capture, total_frames, progress](const SampleSink& sample) {
        cv::Mat frame;
        read_sampled_frames(job, capture, frame, total_frames, progress,
                            [&](int number) { sample(frame, number); });
    };
}

}  // namespace

MotionAnalysis compute_motion_curve(JobContext& job, const std::string& video_path,
                                    const WorkSink& progress) {
    cv::VideoCapture capture = open_video(video_path);
    if (!capture.isOpened()) return {};
    const double fps = container_fps(capture);
    const long long total_frames = container_frame_count(capture);
    MotionAnalysis result =
        compute_motion_curve(job, capture_feed(job, capture, total_frames, progress));
    capture.release();
    result.fps = fps;
    result.total_frames = total_frames;
    return result;
}

CutAnalysis compute_cut_flags(JobContext& job, const std::string& video_path,
                              const WorkSink& progress) {
    cv::VideoCapture capture = open_video(video_path);
    if (!capture.isOpened()) return {};
    const double fps = container_fps(capture);
    const long long total_frames = container_frame_count(capture);
    CutAnalysis result = compute_cut_flags(job, capture_feed(job, capture, total_frames, progress));
    capture.release();
    result.fps = fps;
    result.total_frames = total_frames;
    return result;
}

MotionAnalysis compute_motion_curve(JobContext& job, const FrameFeed& feed) {
    MotionAnalysis result;
    // Decoding stays on this thread (the capture is not thread-safe); the conversions and the
    // flow run on a second thread in frame order, so the samples are the same as in one loop.
    std::vector<double> correlations;
    std::vector<double> structure_changes;
    // Sampled frames in order from the decoding thread to the flow thread, a few at a time.
    BoundedQueue<std::pair<cv::Mat, int>> queue(PIPELINE_DEPTH);
    SpareFrames spares;
    std::exception_ptr failure;
    std::thread analyser([&] {
        try {
            cv::Mat previous_grey;
            cv::Mat previous_hist;
            cv::Mat previous_structure;
            // Two batches: one gathering pairs while the other's flows are measured, so the
            // decoder is never kept waiting for a batch.
            FlowBatch batches[2];
            FlowBatch* gathering = &batches[0];
            FlowBatch* measuring = &batches[1];
            const auto take_measured = [&] {
                measuring->finish();
                for (std::size_t k = 0; k < measuring->pairs.size(); ++k) {
                    result.curve.push_back(measuring->stats[k].mean);
                    result.uniformity.push_back(measuring->stats[k].uniformity);
                    result.sample_indices.push_back(measuring->pairs[k].number);
                }
                measuring->pairs.clear();
            };
            const auto hand_over = [&] {
                take_measured();
                std::swap(gathering, measuring);
                measuring->start();
            };
            while (auto item = queue.pop()) {
                // The flow is the slow half: a cancel stops it between two samples.
                job.throw_if_cancelled();
                const cv::Mat small = to_analysis_size(item->first);
                spares.give_back(std::move(item->first));
                cv::Mat grey;
                cv::cvtColor(small, grey, cv::COLOR_BGR2GRAY);
                cv::Mat hist = colour_histogram(small);
                cv::Mat structure = internal::structure_image(small);
                if (!previous_grey.empty()) {
                    gathering->pairs.push_back({previous_grey, grey, item->second});
                    correlations.push_back(
                        cv::compareHist(previous_hist, hist, cv::HISTCMP_CORREL));
                    structure_changes.push_back(
                        internal::structure_change(previous_structure, structure));
                    if (gathering->pairs.size() == FLOW_BATCH_PAIRS) hand_over();
                }
                previous_grey = std::move(grey);
                previous_hist = std::move(hist);
                previous_structure = std::move(structure);
            }
            hand_over();
            take_measured();
        } catch (...) {
            failure = std::current_exception();
            queue.stop();
        }
    });
    std::exception_ptr reading_failure;
    try {
        feed([&](cv::Mat& frame, int number) {
            if (!queue.push({std::move(frame), number})) {
                throw std::runtime_error("analysis thread stopped");
            }
            frame = spares.take();
        });
    } catch (...) {
        reading_failure = std::current_exception();
    }
    queue.finish(nullptr);
    analyser.join();
    // The analyser's own failure is the cause when both stopped.
    if (failure) std::rethrow_exception(failure);
    if (reading_failure) std::rethrow_exception(reading_failure);

    result.is_cut = internal::cut_flags(correlations, structure_changes);
    return result;
}

CutAnalysis compute_cut_flags(JobContext& job, const FrameFeed& feed) {
    CutAnalysis result;
    // The same histograms and structure images as the motion analysis, so both passes give
    // the same cut flags; only the grey image and the flow are left out.
    std::vector<double> correlations;
    std::vector<double> structure_changes;
    cv::Mat previous_hist;
    cv::Mat previous_structure;
    feed([&](cv::Mat& frame, int number) {
        job.throw_if_cancelled();
        const cv::Mat small = to_analysis_size(frame);
        cv::Mat hist = colour_histogram(small);
        cv::Mat structure = internal::structure_image(small);
        if (!previous_hist.empty()) {
            correlations.push_back(cv::compareHist(previous_hist, hist, cv::HISTCMP_CORREL));
            structure_changes.push_back(internal::structure_change(previous_structure, structure));
            result.sample_indices.push_back(number);
        }
        previous_hist = std::move(hist);
        previous_structure = std::move(structure);
    });
    result.is_cut = internal::cut_flags(correlations, structure_changes);
    return result;
}

bool can_open_video(const std::string& video_path) {
    cv::VideoCapture capture = open_video(video_path);
    return capture.isOpened();
}

std::optional<VideoFacts> read_video_facts(const std::string& video_path) {
    cv::VideoCapture capture = open_video(video_path);
    if (!capture.isOpened()) return std::nullopt;
    VideoFacts facts;
    facts.fps = container_fps(capture);
    facts.frames = container_frame_count(capture);
    facts.pixels = capture.get(cv::CAP_PROP_FRAME_WIDTH) * capture.get(cv::CAP_PROP_FRAME_HEIGHT);
    facts.width = static_cast<int>(std::lround(capture.get(cv::CAP_PROP_FRAME_WIDTH)));
    facts.height = static_cast<int>(std::lround(capture.get(cv::CAP_PROP_FRAME_HEIGHT)));
    cv::Mat frame;
    facts.first_frame_decodes = capture.read(frame) && !frame.empty();
    return facts;
}

}  // namespace brindo
