#include "engine/render/retime.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/base/bounded_queue.hpp"
#include "engine/base/json_text.hpp"
#include "engine/render/encode_args.hpp"
#include "engine/render/retime_internal.hpp"
#include "engine/render/y4m_reader.hpp"
#include "engine/sys/process.hpp"

namespace brindo {
namespace {

// Source times this close to a frame show that frame as it is.
constexpr double EXACT_FRAME_SECONDS = 1e-6;
// Decoded frames waiting for the flow stage: enough to keep the decoder busy, few enough that
// memory does not grow with the region.
constexpr std::size_t DECODE_QUEUE_FRAMES = 4;
// Pairs measured ahead of the synthesis: the next pair's flow is computed while the current
// pair's frames are made and encoded.
constexpr std::size_t FLOW_QUEUE_PAIRS = 2;
// Two decoded frames whose flow-grid greys differ by less than this on average are one
// picture repeated (a variable frame rate made constant), never an interpolation anchor.
constexpr double DUPLICATE_MEAN_DIFFERENCE = 0.25;
// A pair whose flow explains so little that its warp error is this many times the region's
// median so far, and at least the absolute floor (grey levels), is a cut: no blend across it.
constexpr double CUT_MEDIAN_RATIO = 4.0;
constexpr double CUT_MIN_ERROR = 12.0;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double median_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

double mean_difference(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat diff;
    cv::absdiff(a, b, diff);
    return cv::mean(diff)[0];
}

// Where output frame k falls in the source: the frame position x = source time * fps, and
// whether it is a source frame as it is (then `at` is that frame, else x).
struct SourcePoint {
    double x = 0;
    bool exact = false;
    double at = 0;
};

SourcePoint source_point(const RetimeSpec& spec, long long k) {
    SourcePoint p;
    p.x = spec.source_time(k) * spec.fps;
    const double nearest = std::round(p.x);
    p.exact = std::abs(p.x - nearest) / spec.fps <= EXACT_FRAME_SECONDS;
    p.at = p.exact ? nearest : p.x;
    return p;
}

// A stretch of the source between two neighbouring distinct pictures: frame positions from
// a_first (included) to b_first (excluded) show `a` or lie between `a` and `b`. The last one
// has no `b`; its picture holds to the end.
struct Segment {
    PicturePtr a{}, b{};
    long long a_first = 0, b_first = 0;
    std::shared_ptr<const PairFlow> flow{};  // only where some output frame falls in between
    bool cut = false;                        // too different to blend: the nearer one is shown
    long long source_frames = 0;             // for the last segment: frames decoded in all
};

// Turns decoded frames into segments on its own thread: repeated pictures extend their
// anchor, and each pair that an output frame falls inside gets its flow, ahead of the
// synthesis that needs it.
class FlowStage {
  public:
    FlowStage(const RetimeSpec& spec, BoundedQueue<PicturePtr>& frames,
              BoundedQueue<Segment>& segments)
        : spec_(spec), frames_(frames), segments_(segments) {}

    void run() {
        std::exception_ptr error;
        try {
            produce();
            error = frames_.error();
        } catch (...) {
            error = std::current_exception();
        }
        segments_.finish(error);
    }
    long long decoded() const { return decoded_; }
    long long cut_pairs() const { return cut_pairs_; }
    double flow_seconds() const { return flow_seconds_; }

  private:
    void produce() {
        std::optional<PicturePtr> a = frames_.pop();
        if (!a) return;
        long long a_first = decoded_++;
        for (;;) {
            std::optional<PicturePtr> b = frames_.pop();
            if (!b) break;
            const long long index = decoded_++;
            if (made_between_near(a_first, index) &&
                mean_difference((*a)->flow_grey(), (*b)->flow_grey()) < DUPLICATE_MEAN_DIFFERENCE) {
                continue;
            }
            Segment s{.a = *a, .b = *b, .a_first = a_first, .b_first = index};
            if (falls_between(a_first, index)) measure(s);
            if (!segments_.push(std::move(s))) return;
            a = std::move(b);
            a_first = index;
        }
        segments_.push({.a = *a, .a_first = a_first, .source_frames = decoded_});
    }

    // Whether an output frame still to come is made between two source frames anywhere around
    // the pair: only there does it matter that neighbouring pictures are one picture repeated
    // (the repeats are then no anchors). Elsewhere every frame goes out as it is, and comparing
    // the pictures would cost a resize and a difference for each.
    bool made_between_near(long long a_first, long long b_first) const {
        for (long long k = next_; !spec_.output_frames || k < *spec_.output_frames; ++k) {
            const SourcePoint p = source_point(spec_, k);
            if (p.at >= b_first + 1) return false;
            if (!p.exact && p.x > a_first - 1) return true;
        }
        return false;
    }

    // Whether an output frame still to come lies strictly between the two pictures; moves
    // the planning cursor past the stretch.
    bool falls_between(long long a_first, long long b_first) {
        bool between = false;
        for (; !spec_.output_frames || next_ < *spec_.output_frames; ++next_) {
            const SourcePoint p = source_point(spec_, next_);
            if (p.at >= b_first) break;
            if (!p.exact && p.x > a_first) between = true;
        }
        return between;
    }

    void measure(Segment& s) {
        const Clock::time_point start = Clock::now();
        auto flow = std::make_shared<PairFlow>(meter_.measure(s.a->flow_grey(), s.b->flow_grey()));
        match_errors_.push_back(flow->match_error);
        s.cut = flow->match_error > CUT_MIN_ERROR &&
                flow->match_error > CUT_MEDIAN_RATIO * median_of(match_errors_);
        if (s.cut) ++cut_pairs_;
        s.flow = std::move(flow);
        flow_seconds_ += seconds_since(start);
    }

    const RetimeSpec& spec_;
    BoundedQueue<PicturePtr>& frames_;
    BoundedQueue<Segment>& segments_;
    FlowMeter meter_;
    std::vector<double> match_errors_;
    long long next_ = 0;  // the first output frame not yet planned for
    long long decoded_ = 0;
    long long cut_pairs_ = 0;
    double flow_seconds_ = 0;
};

// One re-timing run: the pipeline that turns the source stretch into output frames.
// Threads and buffers:
// - the decoder thread runs the decoding ffmpeg child; Y4mReader splits its YUV4MPEG stream
//   into pictures, pushed into `frames_` (at most DECODE_QUEUE_FRAMES waiting);
// - the flow thread (FlowStage) turns pictures into segments between distinct pictures and
//   measures the flow of every pair an output frame falls inside, ahead of need, into
//   `segments_` (at most FLOW_QUEUE_PAIRS waiting);
// - the caller's thread asks next_frame() for each output frame: a source picture's own bytes,
//   or one made by `synthesiser_` into `made_` (one picture, reused for every made frame).
// finish(), the destructor and any failure stop both queues and join both threads, the flow
// thread before the decoder it reads from.
class RetimeRun {
  public:
    RetimeRun(JobContext& job, const RetimeSpec& spec)
        : job_(job),
          spec_(spec),
          frames_(DECODE_QUEUE_FRAMES),
          segments_(FLOW_QUEUE_PAIRS),
          reader_(frames_, stream_size_),
          flow_stage_(spec, frames_, segments_) {}
    ~RetimeRun() { stop(); }
    RetimeRun(const RetimeRun&) = delete;
    RetimeRun& operator=(const RetimeRun&) = delete;

    // Starts decoding and the flow stage; returns the picture size once the stream says it.
    cv::Size start() {
        decoder_ = std::thread([this] { decode(); });
        flow_ = std::thread([this] { flow_stage_.run(); });
        const std::optional<cv::Size> size = stream_size_.wait();
        if (!size) {
            if (frames_.error()) std::rethrow_exception(frames_.error());
            throw ProcessError("the decoder gave no frames for " + spec_.video_path);
        }
        size_ = *size;
        chroma_ = cv::Size((size_.width + 1) / 2, (size_.height + 1) / 2);
        frame_bytes_ = static_cast<std::size_t>(size_.area()) + 2 * chroma_.area();
        made_.reset(new uchar[frame_bytes_]);
        made_y_ = cv::Mat(size_, CV_8UC1, made_.get());
        made_uv_[0] = cv::Mat(chroma_, CV_8UC1, made_.get() + size_.area());
        made_uv_[1] = cv::Mat(chroma_, CV_8UC1, made_.get() + size_.area() + chroma_.area());
        return size_;
    }

    // The bytes of the next output frame, or an empty view when there are no more. The bytes
    // stay valid until the next call; each call counts the frame before it as written.
    std::string_view next_frame() {
        if (pending_) {
            ++k_;
            ++stats_.frames_written;
            if (spec_.progress) spec_.progress(k_, spec_.output_frames.value_or(0));
        }
        const std::string_view bytes = make_frame();
        pending_ = !bytes.empty();
        return bytes;
    }

    RetimeStats finish() {
        stop();
        if (frames_.error()) std::rethrow_exception(frames_.error());
        if (segments_.error()) std::rethrow_exception(segments_.error());
        stats_.source_frames = flow_stage_.decoded();
        stats_.cut_pairs = flow_stage_.cut_pairs();
        stats_.flow_seconds = flow_stage_.flow_seconds();
        return stats_;
    }

  private:
    std::vector<std::string> decode_args() const {
        std::vector<std::string> args = {"ffmpeg", "-y", "-v", "error"};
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
        segments_.stop();
        frames_.stop();
        if (flow_.joinable()) flow_.join();
        if (decoder_.joinable()) decoder_.join();
    }

    std::string_view show(const PicturePtr& p) {
        shown_ = p;
        return {reinterpret_cast<const char*>(p->data.get()), p->bytes};
    }

    std::string_view make_frame() {
        if (spec_.output_frames && k_ >= *spec_.output_frames) return {};
        const SourcePoint p = source_point(spec_, k_);
        while (!segment_ || (segment_->b && p.at >= segment_->b_first)) {
            std::optional<Segment> next = segments_.pop();
            if (!next) {
                if (segments_.error()) std::rethrow_exception(segments_.error());
                if (!segment_) return {};  // the decoder gave no frames
                throw std::logic_error("the flow stage ended early");
            }
            segment_ = std::move(next);
        }
        const Segment& s = *segment_;
        if (!spec_.output_frames && !s.b && p.x > s.source_frames - 1 + 1e-9) return {};
        if (p.exact || !s.b) return show(s.a);  // past the last distinct picture: it holds
        const double t = (p.x - s.a_first) / static_cast<double>(s.b_first - s.a_first);
        if (s.cut) return show(t < 0.5 ? s.a : s.b);
        const Clock::time_point start = Clock::now();
        if (!s.flow) throw std::logic_error("no flow for an in-between frame");
        synthesiser_.prepare(*s.flow, t);
        synthesiser_.plane(0, s.a->y, s.b->y, &made_y_);
        synthesiser_.plane(1, s.a->chroma(), s.b->chroma(), made_uv_);
        ++stats_.frames_synthesised;
        stats_.synthesis_seconds += seconds_since(start);
        return {reinterpret_cast<const char*>(made_.get()), frame_bytes_};
    }

    JobContext& job_;
    const RetimeSpec& spec_;
    BoundedQueue<PicturePtr> frames_;  // decoded pictures for the flow stage
    BoundedQueue<Segment> segments_;   // pairs with their flows for the frames
    StreamSize stream_size_;
    Y4mReader reader_;
    FlowStage flow_stage_;
    std::thread decoder_, flow_;
    cv::Size size_{}, chroma_{};
    std::size_t frame_bytes_ = 0;
    std::unique_ptr<uchar[]> made_;  // the synthesised picture, yuv420p
    cv::Mat made_y_, made_uv_[2];    // views of `made_`
    FrameSynthesiser synthesiser_;
    std::optional<Segment> segment_;  // the stretch the current output frame falls in
    PicturePtr shown_;                // the source picture whose bytes went out last
    long long k_ = 0;                 // the output frame being made
    bool pending_ = false;            // a frame went to the encoder and is not counted yet
    RetimeStats stats_;
};

}  // namespace

RegionClock region_clock(const TimeMap& map, long long source_frames, double fps,
                         long long output_frames, double output_fps, double t1, double t4) {
    RegionClock clock{.map = map, .output_fps = output_fps};
    if (source_frames < 1 || output_frames < 2) return clock;
    // The next piece starts with the source frame at the region's end; output frame
    // `output_frames` would show it, so the clock is moved to put it exactly there.
    const double end_t = source_frames / fps;
    const double shift = map_time(map, end_t) - output_frames / output_fps;
    double from = map_time(map, std::clamp(t1, 0.0, end_t));
    double to = map_time(map, std::clamp(t4, 0.0, end_t));
    // The shift is spread over the ramp, where frames are synthesised anyway; a ramp too short
    // to take it without running backwards spreads it over the whole region instead.
    if (!(std::abs(shift) < (to - from) / 2)) {
        from = 0.0;
        to = map_time(map, end_t);
        if (!(std::abs(shift) < to / 2)) return clock;
    }
    clock.shift = shift;
    clock.ramp_from = from;
    clock.ramp_to = to;
    return clock;
}

double clock_source_time(const RegionClock& clock, long long k) {
    const double tau = k / clock.output_fps;
    double m = tau;
    if (clock.shift != 0.0 && tau > clock.ramp_from) {
        const double span = clock.ramp_to - clock.ramp_from;
        m = tau >= clock.ramp_to - clock.shift
                ? tau + clock.shift
                : (tau - clock.shift * clock.ramp_from / span) / (1.0 - clock.shift / span);
    }
    return std::max(0.0, unmap_time(clock.map, m));
}

RetimeStats retime_frames(JobContext& job, const RetimeSpec& spec, const std::string& out_path) {
    RetimeRun run(job, spec);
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
