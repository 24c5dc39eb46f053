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

#include "engine/base/json_text.hpp"
#include "engine/render/retime_internal.hpp"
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

// One decoded frame, kept as the encoder takes it so that a source frame shown as it is goes
// out without a copy.
struct Picture {
    std::unique_ptr<uchar[]> data;  // yuv420p: the three planes one after the other
    std::size_t bytes = 0;
    cv::Mat y, u, v;  // views of `data`
    cv::Mat uv;       // both chroma planes interleaved, warped in one pass
    cv::Mat grey;     // luma at flow-grid size
};
using PicturePtr = std::shared_ptr<const Picture>;

// Hands items from one thread to another, at most `capacity` waiting. Either side can end the
// exchange: the producer with finish() (and the error that ended it), the consumer with stop().
template <typename T>
class BoundedQueue {
  public:
    explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

    // False when the consumer has stopped wanting items.
    bool push(T item) {
        std::unique_lock lock(lock_);
        changed_.wait(lock, [&] { return stopped_ || items_.size() < capacity_; });
        if (stopped_) return false;
        items_.push_back(std::move(item));
        changed_.notify_all();
        return true;
    }
    // Absent once the producer has finished and every item was taken, or after stop().
    std::optional<T> pop() {
        std::unique_lock lock(lock_);
        changed_.wait(lock, [&] { return stopped_ || finished_ || !items_.empty(); });
        if (stopped_ || items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        changed_.notify_all();
        return item;
    }
    void finish(std::exception_ptr error) {
        std::lock_guard guard(lock_);
        finished_ = true;
        error_ = error;
        changed_.notify_all();
    }
    void stop() {
        std::lock_guard guard(lock_);
        stopped_ = true;
        items_.clear();
        changed_.notify_all();
    }
    bool stopped() const {
        std::lock_guard guard(lock_);
        return stopped_;
    }
    std::exception_ptr error() const {
        std::lock_guard guard(lock_);
        return error_;
    }

  private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::deque<T> items_;
    std::size_t capacity_;
    bool finished_ = false;
    bool stopped_ = false;
    std::exception_ptr error_;
};

// The picture size from the decoder stream's header, or nothing once the decoder has ended
// without one.
class StreamSize {
  public:
    void set(cv::Size size) {
        std::lock_guard guard(lock_);
        size_ = size;
        known_ = true;
        changed_.notify_all();
    }
    void end() { set(size_); }
    std::optional<cv::Size> wait() {
        std::unique_lock lock(lock_);
        changed_.wait(lock, [&] { return known_; });
        if (size_.width > 0) return size_;
        return std::nullopt;
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    cv::Size size_{};
    bool known_ = false;
};

// Splits the decoder's YUV4MPEG stream (a header line, then "FRAME" lines each followed by
// the three planes) into pictures, copying each byte once, straight into its picture.
class Y4mReader {
  public:
    Y4mReader(BoundedQueue<PicturePtr>& queue, StreamSize& size) : queue_(queue), size_(size) {}

    void feed(std::string_view chunk) {
        while (!chunk.empty()) {
            if (picture_) {
                const std::size_t n = std::min(chunk.size(), picture_->bytes - filled_);
                std::memcpy(picture_->data.get() + filled_, chunk.data(), n);
                filled_ += n;
                chunk.remove_prefix(n);
                if (filled_ == picture_->bytes) finish_picture();
                continue;
            }
            const std::size_t eol = chunk.find('\n');
            line_.append(chunk.substr(0, eol));
            if (line_.size() > MAX_LINE) throw std::runtime_error("unexpected decoder stream");
            if (eol == std::string_view::npos) return;
            chunk.remove_prefix(eol + 1);
            if (frame_.width == 0) {
                parse_header();
            } else if (line_.rfind("FRAME", 0) == 0) {
                start_picture();
            } else {
                throw std::runtime_error("unexpected decoder stream line: " + line_);
            }
            line_.clear();
        }
    }

  private:
    static constexpr std::size_t MAX_LINE = 4096;

    void parse_header() {
        int width = 0, height = 0;
        std::size_t pos = 0;
        while ((pos = line_.find(' ', pos)) != std::string::npos) {
            ++pos;
            if (line_[pos] == 'W') width = std::atoi(line_.c_str() + pos + 1);
            if (line_[pos] == 'H') height = std::atoi(line_.c_str() + pos + 1);
        }
        if (line_.rfind("YUV4MPEG2", 0) != 0 || width <= 0 || height <= 0) {
            throw std::runtime_error("unexpected decoder stream header: " + line_);
        }
        frame_ = {width, height};
        chroma_ = {(width + 1) / 2, (height + 1) / 2};
        grid_ = flow_grid_size(frame_);
        size_.set(frame_);
    }
    void start_picture() {
        picture_ = std::make_shared<Picture>();
        picture_->bytes =
            static_cast<std::size_t>(frame_.area()) + 2 * static_cast<std::size_t>(chroma_.area());
        picture_->data.reset(new uchar[picture_->bytes]);
        filled_ = 0;
    }
    void finish_picture() {
        Picture& p = *picture_;
        uchar* data = p.data.get();
        p.y = cv::Mat(frame_, CV_8UC1, data);
        p.u = cv::Mat(chroma_, CV_8UC1, data + frame_.area());
        p.v = cv::Mat(chroma_, CV_8UC1, data + frame_.area() + chroma_.area());
        const cv::Mat planes[] = {p.u, p.v};
        cv::merge(planes, 2, p.uv);
        if (grid_ == frame_) {
            p.grey = p.y;
        } else {
            cv::resize(p.y, p.grey, grid_, 0, 0, cv::INTER_AREA);
        }
        if (!queue_.push(std::move(picture_))) throw std::runtime_error("decoding stopped");
        picture_.reset();
    }

    BoundedQueue<PicturePtr>& queue_;
    StreamSize& size_;
    std::string line_;
    std::shared_ptr<Picture> picture_;  // the one being filled
    std::size_t filled_ = 0;
    cv::Size frame_{}, chroma_{}, grid_{};
};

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
            if (mean_difference((*a)->grey, (*b)->grey) < DUPLICATE_MEAN_DIFFERENCE) continue;
            Segment s{.a = *a, .b = *b, .a_first = a_first, .b_first = index};
            if (falls_between(a_first, index)) measure(s);
            if (!segments_.push(std::move(s))) return;
            a = std::move(b);
            a_first = index;
        }
        segments_.push({.a = *a, .a_first = a_first, .source_frames = decoded_});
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
        auto flow = std::make_shared<PairFlow>(meter_.measure(s.a->grey, s.b->grey));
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

// However the render ends, the consumers stop and the threads are waited for, the flow
// stage before the decoder it reads from.
struct StopAndJoin {
    BoundedQueue<PicturePtr>& frames;
    BoundedQueue<Segment>& segments;
    std::thread& decoder;
    std::thread& flow;
    ~StopAndJoin() {
        segments.stop();
        frames.stop();
        if (flow.joinable()) flow.join();
        if (decoder.joinable()) decoder.join();
    }
};

}  // namespace

TimeMapPieces parse_timemap(const std::string& expr) {
    // Each piece reads "(<output>+<slope>*(T-<knot>))"; pieces appear in order.
    TimeMapPieces map;
    const std::string marker = "*(T-";
    for (std::size_t pos = expr.find(marker); pos != std::string::npos;
         pos = expr.find(marker, pos + 1)) {
        const std::size_t open = expr.rfind('(', pos - 1);
        const std::size_t plus = expr.find('+', open);
        map.outputs.push_back(std::strtod(expr.c_str() + open + 1, nullptr));
        map.slopes.push_back(std::strtod(expr.c_str() + plus + 1, nullptr));
        map.knots.push_back(std::strtod(expr.c_str() + pos + marker.size(), nullptr));
    }
    if (map.knots.empty()) throw std::invalid_argument("time map without pieces: " + expr);
    return map;
}

double map_time(const TimeMapPieces& map, double input_t) {
    std::size_t j = 0;
    while (j + 1 < map.knots.size() && !(input_t < map.knots[j + 1]))
        ++j;
    return map.outputs[j] + map.slopes[j] * (input_t - map.knots[j]);
}

double unmap_time(const TimeMapPieces& map, double output_t) {
    std::size_t j = 0;
    while (j + 1 < map.outputs.size() && map.outputs[j + 1] <= output_t)
        ++j;
    return map.knots[j] + (output_t - map.outputs[j]) / map.slopes[j];
}

RegionClock region_clock(const TimeMapPieces& map, long long source_frames, double fps,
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
    std::vector<std::string> decode_args = {"ffmpeg", "-y", "-v", "error"};
    if (!spec.input_args.empty()) {
        decode_args.insert(decode_args.end(), spec.input_args.begin(), spec.input_args.end());
        if (!spec.input_filter.empty())
            decode_args.insert(decode_args.end(), {"-vf", spec.input_filter});
    } else {
        if (spec.start) decode_args.insert(decode_args.end(), {"-ss", format_seconds(*spec.start)});
        if (spec.duration) {
            decode_args.insert(decode_args.end(), {"-t", format_seconds(*spec.duration)});
        }
        decode_args.insert(decode_args.end(), {"-i", spec.video_path});
    }
    decode_args.insert(decode_args.end(),
                       {"-an", "-pix_fmt", "yuv420p", "-f", "yuv4mpegpipe", "-"});

    BoundedQueue<PicturePtr> frames(DECODE_QUEUE_FRAMES);
    BoundedQueue<Segment> segments(FLOW_QUEUE_PAIRS);
    StreamSize stream_size;
    Y4mReader reader(frames, stream_size);
    FlowStage flow_stage(spec, frames, segments);
    std::thread decoder, flow;
    const StopAndJoin stop_and_join{frames, segments, decoder, flow};
    decoder = std::thread([&] {
        std::exception_ptr error;
        try {
            run_checked(job, decode_args,
                        {.output = [&](std::string_view chunk) { reader.feed(chunk); }});
        } catch (...) {
            if (!frames.stopped()) error = std::current_exception();
        }
        frames.finish(error);
        stream_size.end();
    });
    flow = std::thread([&] { flow_stage.run(); });

    const std::optional<cv::Size> size = stream_size.wait();
    if (!size) {
        if (frames.error()) std::rethrow_exception(frames.error());
        throw ProcessError("the decoder gave no frames for " + spec.video_path);
    }

    RetimeStats stats;
    const long long total = spec.output_frames.value_or(0);
    long long k = 0;
    std::optional<Segment> segment;
    PicturePtr shown;  // the source picture whose bytes went out last
    const std::size_t frame_bytes =
        static_cast<std::size_t>(size->area()) +
        2 * static_cast<std::size_t>(((size->width + 1) / 2) * ((size->height + 1) / 2));
    std::unique_ptr<uchar[]> made(new uchar[frame_bytes]);
    const cv::Size chroma((size->width + 1) / 2, (size->height + 1) / 2);
    cv::Mat made_y(*size, CV_8UC1, made.get());
    cv::Mat made_uv[] = {cv::Mat(chroma, CV_8UC1, made.get() + size->area()),
                         cv::Mat(chroma, CV_8UC1, made.get() + size->area() + chroma.area())};
    FrameSynthesiser synthesiser;
    double synthesis_seconds = 0;

    const auto show = [&](const PicturePtr& p) {
        shown = p;
        return std::string_view(reinterpret_cast<const char*>(p->data.get()), p->bytes);
    };
    // The bytes of output frame k, or an empty view when there are no more.
    const auto make_frame = [&]() -> std::string_view {
        if (spec.output_frames && k >= *spec.output_frames) return {};
        const SourcePoint p = source_point(spec, k);
        while (!segment || (segment->b && p.at >= segment->b_first)) {
            std::optional<Segment> next = segments.pop();
            if (!next) {
                if (segments.error()) std::rethrow_exception(segments.error());
                if (!segment) return {};  // the decoder gave no frames
                throw std::logic_error("the flow stage ended early");
            }
            segment = std::move(next);
        }
        const Segment& s = *segment;
        if (!spec.output_frames && !s.b && p.x > s.source_frames - 1 + 1e-9) return {};
        if (p.exact || !s.b) return show(s.a);  // past the last distinct picture: it holds
        const double t = (p.x - s.a_first) / static_cast<double>(s.b_first - s.a_first);
        if (s.cut) return show(t < 0.5 ? s.a : s.b);
        const Clock::time_point start = Clock::now();
        if (!s.flow) throw std::logic_error("no flow for an in-between frame");
        synthesiser.prepare(*s.flow, t);
        synthesiser.plane(0, s.a->y, s.b->y, &made_y);
        synthesiser.plane(1, s.a->uv, s.b->uv, made_uv);
        ++stats.frames_synthesised;
        synthesis_seconds += seconds_since(start);
        return {reinterpret_cast<const char*>(made.get()), frame_bytes};
    };

    const std::vector<std::string> encode_args = {
        "ffmpeg",     "-y",
        "-f",         "rawvideo",
        "-pix_fmt",   "yuv420p",
        "-s",         std::to_string(size->width) + "x" + std::to_string(size->height),
        "-framerate", format_double(spec.output_fps),
        "-i",         "-",
        "-an",        "-c:v",
        "libx264",    "-preset",
        "fast",       "-crf",
        "16",         "-pix_fmt",
        "yuv420p",    "-movflags",
        "+faststart", out_path};
    bool pending = false;
    run_checked(job, encode_args, {.input = [&]() -> std::string_view {
                    if (pending) {  // the last frame went out
                        ++k;
                        ++stats.frames_written;
                        if (spec.progress) spec.progress(k, total);
                    }
                    const std::string_view bytes = make_frame();
                    pending = !bytes.empty();
                    return bytes;
                }});
    segments.stop();
    frames.stop();
    flow.join();
    if (frames.error()) std::rethrow_exception(frames.error());
    if (segments.error()) std::rethrow_exception(segments.error());
    stats.source_frames = flow_stage.decoded();
    stats.cut_pairs = flow_stage.cut_pairs();
    stats.flow_seconds = flow_stage.flow_seconds();
    stats.synthesis_seconds = synthesis_seconds;
    return stats;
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
