#include "engine/render/retime.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <opencv2/videoio.hpp>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/base/bounded_queue.hpp"
#include "engine/base/json_text.hpp"
#include "engine/base/statistics.hpp"
#include "engine/render/encode_args.hpp"
#include "engine/render/retime_internal.hpp"
#include "engine/render/retime_pipeline.hpp"
#include "engine/sys/process.hpp"

namespace brindo {
namespace {

// Decoded frames waiting for the flow stage: enough to keep the decoder busy, few enough that
// memory does not grow with the region; past the first two, at most DECODE_QUEUE_BYTES.
constexpr std::size_t DECODE_QUEUE_FRAMES = 4;
constexpr std::size_t MIN_DECODE_QUEUE_FRAMES = 2;
constexpr std::size_t DECODE_QUEUE_BYTES = std::size_t{25} << 19;
// Workers that measure flows and make in-between pictures: half the cores (x264 keeps about
// the other half busy on its own), and at most MAX_WORKERS. Pictures of up to 1080p get at
// least MIN_WORKERS where there are as many cores: on two cores one worker left a core idle
// through a slow core, where x264 waits for the workers, and with a second (and its window of
// eight frames) a 1080p job kept the cores 94% busy instead of 86%; at 4K a second worker
// measured no faster and only held 140 MB more. Through a slow core each
// frame costs them ten times what it costs the encoder, so they must start on it well ahead:
// the window of output frames on the way to the encoder holds up to this many per worker,
// and at most WINDOW_BYTES of pictures (each made frame is a picture of its own), with at
// least one frame more than there are workers. Pairs wait for the scheduler with their
// flows, one per worker and one more, at most SEGMENT_BYTES of their pictures past the first
// two. On 15 cores, 1080p runs 7 workers with 28 frames; 4K runs 7 workers with 8 frames
// (with three and four, its job took a quarter longer) and 2 pairs waiting.
constexpr std::size_t MAX_WORKERS = 8;
constexpr std::size_t MIN_WORKERS = 2;
constexpr std::size_t SECOND_WORKER_MAX_BYTES = std::size_t{1920} * 1088 * 3 / 2;
constexpr std::size_t MAX_FLOW_METERS = 3;
constexpr std::size_t WINDOW_FRAMES_PER_WORKER = 4;
constexpr std::size_t MIN_WINDOW_FRAMES = 2;
constexpr std::size_t WINDOW_BYTES = std::size_t{100} << 20;
constexpr std::size_t MIN_SEGMENTS = 2;
constexpr std::size_t SEGMENT_BYTES = std::size_t{25} << 20;
// A pair whose flow explains so little that its warp error is this many times the region's
// median so far, and at least the absolute floor (grey levels), is a cut: no blend across it.
constexpr double CUT_MEDIAN_RATIO = 4.0;
constexpr double CUT_MIN_ERROR = 12.0;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The pixels of a frame of the video file at `path`, as its container tells them, or nothing
// when it cannot be opened. The decoder's threads and queue are chosen by it before it starts.
std::optional<long long> coded_area(const std::string& path) {
    cv::VideoCapture capture(path, cv::CAP_FFMPEG);
    if (!capture.isOpened()) return std::nullopt;
    const double area =
        capture.get(cv::CAP_PROP_FRAME_WIDTH) * capture.get(cv::CAP_PROP_FRAME_HEIGHT);
    if (!(area > 0)) return std::nullopt;
    return static_cast<long long>(area);
}

// One re-timing run: the pipeline that turns the source stretch into output frames.
// Threads and buffers:
// - the decoder thread runs the decoding ffmpeg child; Y4mReader splits its YUV4MPEG stream
//   into pictures, pushed into `frames_` (at most run_sizing()'s decode queue waiting);
// - the flow thread (FlowStage) turns pictures into segments between distinct pictures, into
//   `segments_` (at most flows-ahead waiting), and hands each pair an output frame falls
//   inside to the workers;
// - the scheduler thread walks the output frames in order: a source picture goes into
//   `window_` as it is; for one made between two it first takes the pair's flow (deciding, in
//   the pairs' order, whether the pair is a cut), then hands the making to the workers;
// - the workers (`workers_`, each with its own Worker) take tasks from `tasks_`, flows and
//   in-between pictures alike, each made picture into a buffer of its own;
// - the caller's thread asks next_frame() for each output frame in order, waiting on the
//   board for a made one; `window_` holds at most run_sizing()'s window ahead of it, and
//   with them the only made pictures alive.
// finish(), the destructor and any failure stop the board and every queue and join every
// thread.
class RetimeRun {
  public:
    // `coded_area`: the source's picture size, when known before decoding.
    RetimeRun(JobContext& job, const RetimeSpec& spec, std::optional<long long> coded_area)
        : job_(job),
          spec_(spec),
          cores_(std::thread::hardware_concurrency()),
          sizing_(
              run_sizing(coded_area ? static_cast<std::size_t>(*coded_area) * 3 / 2 : 0, cores_)),
          decoder_threads_(coded_area ? pipe_threads(*coded_area, cores_).decoder : 0),
          workers_(sizing_.workers),
          meters_(std::min(workers_.size(), MAX_FLOW_METERS)),
          frames_(sizing_.decode_queue),
          segments_(sizing_.segments),
          tasks_(std::numeric_limits<std::size_t>::max()),
          reader_(frames_, stream_size_, buffers_),
          flow_stage_(spec, frames_, segments_,
                      [this](const PicturePtr& a, const PicturePtr& b) { return measure(a, b); }) {}
    ~RetimeRun() { stop(); }
    RetimeRun(const RetimeRun&) = delete;
    RetimeRun& operator=(const RetimeRun&) = delete;

    // Starts every thread; returns the picture size once the stream says it.
    cv::Size start() {
        decoder_ = std::thread([this] { decode(); });
        flow_ = std::thread([this] { flow_stage_.run(); });
        for (Worker& w : workers_)
            threads_.emplace_back([this, &w] { work(w); });
        const std::optional<cv::Size> size = stream_size_.wait();
        if (!size) {
            if (frames_.error()) std::rethrow_exception(frames_.error());
            throw ProcessError("the decoder gave no frames for " + spec_.video_path);
        }
        size_ = *size;
        chroma_ = cv::Size((size_.width + 1) / 2, (size_.height + 1) / 2);
        frame_bytes_ = static_cast<std::size_t>(size_.area()) + 2 * chroma_.area();
        // By the pictures as they come, in case a filter changed their size.
        window_.emplace(std::max(run_sizing(frame_bytes_, cores_).window, workers_.size() + 1));
        scheduler_ = std::thread([this] { schedule(); });
        return size_;
    }

    // The bytes of the next output frame, or an empty view when there are no more. The bytes
    // stay valid until the next call; each call counts the frame before it as written.
    std::string_view next_frame() {
        if (pending_) {
            ++stats_.frames_written;
            if (spec_.progress)
                spec_.progress(stats_.frames_written, spec_.output_frames.value_or(0));
        }
        pending_ = false;
        current_.reset();
        std::optional<OutFramePtr> next = window_->pop();
        if (!next) {
            if (window_->error()) std::rethrow_exception(window_->error());
            return {};
        }
        current_ = std::move(*next);
        std::string_view bytes;
        if (current_->shown) {
            bytes = {reinterpret_cast<const char*>(current_->shown->data.get()),
                     current_->shown->bytes};
        } else {
            const OutFrame& made = *current_;
            if (!board_.wait([&made] { return made.done; }))
                throw std::logic_error("the re-timing stopped under its encoder");
            if (made.error) std::rethrow_exception(made.error);
            bytes = {reinterpret_cast<const char*>(made.made.get()), frame_bytes_};
        }
        pending_ = true;
        return bytes;
    }

    RetimeStats finish() {
        stop();
        if (frames_.error()) std::rethrow_exception(frames_.error());
        if (segments_.error()) std::rethrow_exception(segments_.error());
        if (window_ && window_->error()) std::rethrow_exception(window_->error());
        stats_.source_frames = flow_stage_.decoded();
        stats_.cut_pairs = cut_pairs_;
        stats_.frames_synthesised = frames_synthesised_;
        for (const Worker& w : workers_) {
            stats_.flow_seconds += w.flow_seconds;
            stats_.synthesis_seconds += w.synthesis_seconds;
        }
        return stats_;
    }

  private:
    std::vector<std::string> decode_args() const {
        std::vector<std::string> args = {"ffmpeg", "-y", "-v", "error"};
        if (decoder_threads_ > 0)
            args.insert(args.end(), {"-threads", std::to_string(decoder_threads_)});
        if (!spec_.input_args.empty()) {
            args.insert(args.end(), spec_.input_args.begin(), spec_.input_args.end());
            if (!spec_.input_filter.empty()) args.insert(args.end(), {"-vf", spec_.input_filter});
        } else {
            if (spec_.start) args.insert(args.end(), {"-ss", format_seconds(*spec_.start)});
            if (spec_.duration) args.insert(args.end(), {"-t", format_seconds(*spec_.duration)});
            args.insert(args.end(), {"-i", spec_.video_path});
        }
        args.insert(args.end(), {"-an", "-pix_fmt", "yuv420p", "-f", "yuv4mpegpipe", "-"});
        return args;
    }

    void decode() {
        std::exception_ptr error;
        try {
            run_checked(job_, decode_args(),
                        {.output = [this](std::string_view chunk) { reader_.feed(chunk); }});
        } catch (...) {
            if (!frames_.stopped()) error = std::current_exception();
        }
        frames_.finish(error);
        stream_size_.end();
    }

    void stop() {
        board_.stop();
        if (window_) window_->stop();
        tasks_.stop();
        segments_.stop();
        frames_.stop();
        if (scheduler_.joinable()) scheduler_.join();
        for (std::thread& t : threads_)
            if (t.joinable()) t.join();
        if (flow_.joinable()) flow_.join();
        if (decoder_.joinable()) decoder_.join();
    }

    void work(Worker& worker) {
        // The encoder is what the run waits for; the workers only need to keep ahead of it.
        give_way_to_children();
        while (std::optional<Task> task = tasks_.pop())
            (*task)(worker);
    }

    // Hands a pair's flow to the workers (called by the flow thread).
    std::shared_ptr<FlowResult> measure(const PicturePtr& a, const PicturePtr& b) {
        auto result = std::make_shared<FlowResult>();
        tasks_.push([this, result, a, b](Worker& w) {
            const Clock::time_point start = Clock::now();
            std::shared_ptr<const PairFlow> flow;
            std::exception_ptr error;
            try {
                flow = std::make_shared<PairFlow>(meters_.measure(a->flow_grey(), b->flow_grey()));
            } catch (...) {
                error = std::current_exception();
            }
            w.flow_seconds += seconds_since(start);
            board_.post([&] {
                result->flow = std::move(flow);
                result->error = error;
                result->done = true;
            });
        });
        return result;
    }

    void schedule() {
        std::exception_ptr error;
        try {
            while (std::optional<OutFramePtr> frame = next_out()) {
                if (!window_->push(std::move(*frame))) return;
            }
        } catch (const RunStopped&) {
            return;
        } catch (...) {
            error = std::current_exception();
        }
        window_->finish(error);
    }

    // The next output frame in order, handed to a worker where it is made; absent past the
    // last one.
    std::optional<OutFramePtr> next_out() {
        if (spec_.output_frames && k_ >= *spec_.output_frames) return std::nullopt;
        const SourcePoint p = source_point(spec_, k_);
        while (!segment_ || (segment_->b && p.at >= segment_->b_first)) {
            std::optional<Segment> next = segments_.pop();
            if (!next) {
                if (segments_.error()) std::rethrow_exception(segments_.error());
                if (segments_.stopped()) throw RunStopped{};
                if (!segment_) return std::nullopt;  // the decoder gave no frames
                throw std::logic_error("the flow stage ended early");
            }
            segment_ = std::move(next);
            pair_flow_.reset();
        }
        const Segment& s = *segment_;
        if (!spec_.output_frames && !s.b && p.x > s.source_frames - 1 + 1e-9) return std::nullopt;
        ++k_;
        auto out = std::make_shared<OutFrame>();
        if (p.exact || !s.b) {  // past the last distinct picture: it holds
            out->shown = s.a;
            return out;
        }
        const double t = (p.x - s.a_first) / static_cast<double>(s.b_first - s.a_first);
        if (!pair_flow_) take_flow(s);
        if (cut_) {
            out->shown = t < 0.5 ? s.a : s.b;
            return out;
        }
        ++frames_synthesised_;
        tasks_.push([this, out, a = s.a, b = s.b, flow = pair_flow_, t](Worker& w) {
            const Clock::time_point start = Clock::now();
            std::exception_ptr error;
            try {
                out->made = buffers_.take(frame_bytes_);
                cv::Mat y(size_, CV_8UC1, out->made.get());
                cv::Mat uv[2] = {
                    cv::Mat(chroma_, CV_8UC1, out->made.get() + size_.area()),
                    cv::Mat(chroma_, CV_8UC1, out->made.get() + size_.area() + chroma_.area())};
                w.synthesiser.prepare(*flow, t);
                w.synthesiser.plane(0, a->y, b->y, &y);
                w.synthesiser.plane(1, a->chroma(), b->chroma(), uv);
            } catch (...) {
                error = std::current_exception();
            }
            w.synthesis_seconds += seconds_since(start);
            board_.post([&] {
                out->error = error;
                out->done = true;
            });
        });
        return out;
    }

    // Waits for the flow of the segment's pair, and decides in the pairs' order whether the
    // pair is a cut: a warp error far above the region's median so far.
    void take_flow(const Segment& s) {
        if (!s.flow) throw std::logic_error("no flow for an in-between frame");
        const FlowResult& result = *s.flow;
        if (!board_.wait([&result] { return result.done; })) throw RunStopped{};
        if (result.error) std::rethrow_exception(result.error);
        pair_flow_ = result.flow;
        match_errors_.push_back(pair_flow_->match_error);
        cut_ = pair_flow_->match_error > CUT_MIN_ERROR &&
               pair_flow_->match_error > CUT_MEDIAN_RATIO * median(match_errors_);
        if (cut_) ++cut_pairs_;
    }

    JobContext& job_;
    const RetimeSpec& spec_;
    unsigned cores_;
    RunSizing sizing_;
    int decoder_threads_;  // 0: the decoder's own count
    std::vector<Worker> workers_;
    FlowMeters meters_;
    // Decoded and made pictures alike (one size, the stream's); before every holder of one, so
    // it outlives them all.
    PictureBuffers buffers_;
    Board board_;
    BoundedQueue<PicturePtr> frames_;  // decoded pictures for the flow stage
    BoundedQueue<Segment> segments_;   // pairs, their flows on the way, for the scheduler
    // Output frames in order, for the encoder; made once the picture size is known.
    std::optional<BoundedQueue<OutFramePtr>> window_;
    BoundedQueue<Task> tasks_;  // flows and pictures to make, for the workers
    StreamSize stream_size_;
    Y4mReader reader_;
    FlowStage flow_stage_;
    std::thread decoder_, flow_, scheduler_;
    std::vector<std::thread> threads_;  // the workers'
    cv::Size size_{}, chroma_{};
    std::size_t frame_bytes_ = 0;
    // The scheduler's own: the stretch the next output frame falls in, its flow and verdict,
    // and the warp errors of every pair so far.
    std::optional<Segment> segment_;
    std::shared_ptr<const PairFlow> pair_flow_;
    bool cut_ = false;
    std::vector<double> match_errors_;
    long long k_ = 0;  // the next output frame to schedule
    long long frames_synthesised_ = 0;
    long long cut_pairs_ = 0;
    // The caller's: the frame whose bytes went out last, not yet counted as written.
    OutFramePtr current_;
    bool pending_ = false;
    RetimeStats stats_;
};

}  // namespace

RunSizing run_sizing(std::size_t frame_bytes, unsigned cores) {
    const std::size_t bytes = std::max<std::size_t>(frame_bytes, 1);
    const std::size_t fewest_workers =
        frame_bytes <= SECOND_WORKER_MAX_BYTES ? std::min<std::size_t>(MIN_WORKERS, cores) : 1;
    const std::size_t most_workers =
        std::clamp<std::size_t>(std::max<std::size_t>(cores / 2, fewest_workers), 1, MAX_WORKERS);
    RunSizing s;
    s.window = std::clamp<std::size_t>(WINDOW_BYTES / bytes, MIN_WINDOW_FRAMES,
                                       WINDOW_FRAMES_PER_WORKER * most_workers);
    s.workers = std::clamp<std::size_t>(s.window - 1, 1, most_workers);
    s.segments = std::clamp<std::size_t>(SEGMENT_BYTES / bytes, MIN_SEGMENTS, s.workers + 1);
    s.decode_queue = std::clamp<std::size_t>(DECODE_QUEUE_BYTES / bytes, MIN_DECODE_QUEUE_FRAMES,
                                             DECODE_QUEUE_FRAMES);
    return s;
}

RetimeStats retime_frames(JobContext& job, const RetimeSpec& spec, const std::string& out_path) {
    RetimeRun run(job, spec, spec.picture_area ? spec.picture_area : coded_area(spec.video_path));
    const cv::Size size = run.start();
    std::vector<std::string> encode_args = {
        "ffmpeg",     "-y",
        "-f",         "rawvideo",
        "-pix_fmt",   "yuv420p",
        "-s",         std::to_string(size.width) + "x" + std::to_string(size.height),
        "-framerate", format_double(spec.output_fps),
        "-i",         "-",
        "-an"};
    const std::vector<std::string> x264 = x264_args();
    encode_args.insert(encode_args.end(), x264.begin(), x264.end());
    const std::vector<std::string> threads =
        encoder_thread_args(pipe_threads(size.area(), std::thread::hardware_concurrency()));
    encode_args.insert(encode_args.end(), threads.begin(), threads.end());
    encode_args.insert(encode_args.end(), {"-movflags", "+faststart", out_path});
    run_checked(job, encode_args, {.input = [&run] { return run.next_frame(); }});
    return run.finish();
}

RetimeStats interpolate_clip(JobContext& job, const std::string& in_path,
                             const std::string& out_path, int factor,
                             const RetimeProgress& progress) {
    if (factor < 1) throw std::invalid_argument("factor must be at least 1");
    const ProcessResult probed =
        run_checked(job, {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "stream=r_frame_rate", "-of", "csv=p=0", in_path});
    const std::size_t slash = probed.out.find('/');
    const double num = std::strtod(probed.out.c_str(), nullptr);
    const double den =
        slash == std::string::npos ? 1.0 : std::strtod(probed.out.c_str() + slash + 1, nullptr);
    if (!(num > 0 && den > 0)) throw std::runtime_error("no frame rate for " + in_path);
    const double fps = num / den;
    const double out_rate = fps * factor;
    return retime_frames(job,
                         {.video_path = in_path,
                          .fps = fps,
                          .output_fps = out_rate,
                          .source_time = [=](long long k) { return k / out_rate; },
                          .progress = progress},
                         out_path);
}

}  // namespace brindo
