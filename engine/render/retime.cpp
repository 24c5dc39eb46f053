#include "engine/render/retime.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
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
// Decoded frames waiting for the re-timing: enough to keep the decoder busy, few enough that
// memory does not grow with the region.
constexpr std::size_t DECODE_QUEUE_FRAMES = 4;
// DIS at half resolution with the MEDIUM preset was the best speed for its quality.
constexpr int FLOW_PRESET = cv::DISOpticalFlow::PRESET_MEDIUM;
// Forward/backward flow disagreement, in flow-field pixels, from which a pixel starts to
// count as seen in only one frame, and from which it fully does.
constexpr float OCCLUSION_FROM_PX = 0.75f;
constexpr float OCCLUSION_FULL_PX = 2.5f;
// Two decoded frames whose half-resolution greys differ by less than this on average are
// one picture repeated (a variable frame rate made constant), never an interpolation anchor.
constexpr double DUPLICATE_MEAN_DIFFERENCE = 0.25;
// A pair whose flow explains so little that its warp error is this many times the region's
// median so far, and at least the absolute floor (grey levels), is a cut: no blend across it.
constexpr double CUT_MEDIAN_RATIO = 4.0;
constexpr double CUT_MIN_ERROR = 12.0;
// Weight left to each side when both look occluded, so the blend stays defined.
constexpr float MIN_BLEND_WEIGHT = 1e-3f;

struct Picture {
    cv::Mat y, u, v;  // yuv420p planes
    cv::Mat grey;     // luma at chroma size, for flow and comparisons
};

// Frames from the decoder child to the re-timing loop, at most DECODE_QUEUE_FRAMES waiting.
class FrameQueue {
  public:
    // False when the consumer has stopped wanting frames.
    bool push(Picture picture) {
        std::unique_lock lock(lock_);
        changed_.wait(lock, [&] { return stopped_ || frames_.size() < DECODE_QUEUE_FRAMES; });
        if (stopped_) return false;
        frames_.push_back(std::move(picture));
        changed_.notify_all();
        return true;
    }
    // Absent once the decoder has finished and every frame was taken.
    std::optional<Picture> pop() {
        std::unique_lock lock(lock_);
        changed_.wait(lock, [&] { return finished_ || !frames_.empty(); });
        if (frames_.empty()) return std::nullopt;
        Picture p = std::move(frames_.front());
        frames_.pop_front();
        changed_.notify_all();
        return p;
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
    // Waits for the stream's picture size (from its header) or the decoder's end.
    void set_size(cv::Size size) {
        std::lock_guard guard(lock_);
        size_ = size;
        changed_.notify_all();
    }
    std::optional<cv::Size> wait_size() {
        std::unique_lock lock(lock_);
        changed_.wait(lock, [&] { return finished_ || size_.width > 0; });
        if (size_.width > 0) return size_;
        return std::nullopt;
    }

  private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Picture> frames_;
    bool finished_ = false;
    bool stopped_ = false;
    std::exception_ptr error_;
    cv::Size size_{};
};

// Splits the decoder's YUV4MPEG stream (a header line, then "FRAME" lines each followed by
// the three planes) into pictures.
class Y4mReader {
  public:
    explicit Y4mReader(FrameQueue& queue) : queue_(queue) {}

    void feed(std::string_view chunk) {
        buffer_.append(chunk);
        for (;;) {
            const std::size_t line_end = buffer_.find('\n', used_);
            if (line_end == std::string::npos) break;
            if (size_.width == 0) {
                parse_header(buffer_.substr(used_, line_end - used_));
                used_ = line_end + 1;
                continue;
            }
            const std::size_t frame_bytes = plane_bytes();
            if (buffer_.size() - (line_end + 1) < frame_bytes) break;
            const unsigned char* data =
                reinterpret_cast<const unsigned char*>(buffer_.data() + line_end + 1);
            if (!queue_.push(picture_from(data))) throw std::runtime_error("decoding stopped");
            used_ = line_end + 1 + frame_bytes;
        }
        buffer_.erase(0, used_);
        used_ = 0;
    }

  private:
    void parse_header(const std::string& line) {
        int width = 0, height = 0;
        std::size_t pos = 0;
        while ((pos = line.find(' ', pos)) != std::string::npos) {
            ++pos;
            if (line[pos] == 'W') width = std::atoi(line.c_str() + pos + 1);
            if (line[pos] == 'H') height = std::atoi(line.c_str() + pos + 1);
        }
        if (line.rfind("YUV4MPEG2", 0) != 0 || width <= 0 || height <= 0) {
            throw std::runtime_error("unexpected decoder stream header: " + line);
        }
        size_ = {width, height};
        queue_.set_size(size_);
    }
    cv::Size chroma() const { return {(size_.width + 1) / 2, (size_.height + 1) / 2}; }
    std::size_t plane_bytes() const {
        return static_cast<std::size_t>(size_.area()) +
               2 * static_cast<std::size_t>(chroma().area());
    }
    Picture picture_from(const unsigned char* data) const {
        Picture p;
        const cv::Size c = chroma();
        p.y = cv::Mat(size_, CV_8UC1, const_cast<unsigned char*>(data)).clone();
        data += size_.area();
        p.u = cv::Mat(c, CV_8UC1, const_cast<unsigned char*>(data)).clone();
        data += c.area();
        p.v = cv::Mat(c, CV_8UC1, const_cast<unsigned char*>(data)).clone();
        cv::resize(p.y, p.grey, c, 0, 0, cv::INTER_AREA);
        return p;
    }

    FrameQueue& queue_;
    std::string buffer_;
    std::size_t used_ = 0;
    cv::Size size_{};
};

double mean_difference(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat diff;
    cv::absdiff(a, b, diff);
    return cv::mean(diff)[0];
}

double median_of(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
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

template <typename T>
inline T at_clamped(const cv::Mat& m, int x, int y) {
    x = std::clamp(x, 0, m.cols - 1);
    y = std::clamp(y, 0, m.rows - 1);
    return m.ptr<T>(y)[x];
}

inline cv::Vec2f flow_at(const cv::Mat& flow, float gx, float gy) {
    gx = std::clamp(gx, 0.0f, static_cast<float>(flow.cols - 1));
    gy = std::clamp(gy, 0.0f, static_cast<float>(flow.rows - 1));
    const int x0 = static_cast<int>(gx), y0 = static_cast<int>(gy);
    const int x1 = std::min(x0 + 1, flow.cols - 1), y1 = std::min(y0 + 1, flow.rows - 1);
    const float fx = gx - x0, fy = gy - y0;
    const auto* r0 = flow.ptr<cv::Vec2f>(y0);
    const auto* r1 = flow.ptr<cv::Vec2f>(y1);
    return (r0[x0] * (1 - fx) + r0[x1] * fx) * (1 - fy) + (r1[x0] * (1 - fx) + r1[x1] * fx) * fy;
}

inline float pixel_at(const cv::Mat& plane, float x, float y) {
    x = std::clamp(x, 0.0f, static_cast<float>(plane.cols - 1));
    y = std::clamp(y, 0.0f, static_cast<float>(plane.rows - 1));
    const int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
    const int x1 = std::min(x0 + 1, plane.cols - 1), y1 = std::min(y0 + 1, plane.rows - 1);
    const float fx = x - x0, fy = y - y0;
    const uchar* r0 = plane.ptr<uchar>(y0);
    const uchar* r1 = plane.ptr<uchar>(y1);
    return (r0[x0] * (1 - fx) + r0[x1] * fx) * (1 - fy) + (r1[x0] * (1 - fx) + r1[x1] * fx) * fy;
}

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

PairFlow pair_flow(const cv::Mat& grey_a, const cv::Mat& grey_b) {
    PairFlow pair;
    // Both directions at once; each has its own DIS instance.
    cv::parallel_for_(cv::Range(0, 2), [&](const cv::Range& range) {
        for (int d = range.start; d < range.end; ++d) {
            cv::Ptr<cv::DISOpticalFlow> dis = cv::DISOpticalFlow::create(FLOW_PRESET);
            if (d == 0) {
                dis->calc(grey_a, grey_b, pair.forward);
            } else {
                dis->calc(grey_b, grey_a, pair.backward);
            }
        }
    });
    pair.occluded_a = occlusion_of(pair.forward, pair.backward);
    pair.occluded_b = occlusion_of(pair.backward, pair.forward);
    cv::Mat warped;
    cv::remap(grey_b, warped, positions_after(pair.forward), cv::noArray(), cv::INTER_LINEAR,
              cv::BORDER_REPLICATE);
    pair.match_error = mean_difference(grey_a, warped);
    return pair;
}

void blend_plane(const cv::Mat& a, const cv::Mat& b, const PairFlow& flow, double t,
                  cv::Mat& out) {
    CV_Assert(a.type() == CV_8UC1 && a.size() == b.size());
    out.create(a.size(), CV_8UC1);
    const float tf = static_cast<float>(t);
    const float sx = static_cast<float>(a.cols) / flow.forward.cols;
    const float sy = static_cast<float>(a.rows) / flow.forward.rows;
    // Flows from the in-between moment back to each frame, from the two measured flows: exact
    // for steady motion and right at both ends of the interval.
    const float f0 = -(1 - tf) * tf, b0 = tf * tf;
    const float f1 = (1 - tf) * (1 - tf), b1 = -tf * (1 - tf);
    cv::parallel_for_(cv::Range(0, a.rows), [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
            uchar* o = out.ptr<uchar>(y);
            const float gy = (y + 0.5f) / sy - 0.5f;
            for (int x = 0; x < a.cols; ++x) {
                const float gx = (x + 0.5f) / sx - 0.5f;
                const cv::Vec2f fw = flow_at(flow.forward, gx, gy);
                const cv::Vec2f bw = flow_at(flow.backward, gx, gy);
                const float ax = gx + f0 * fw[0] + b0 * bw[0];
                const float ay = gy + f0 * fw[1] + b0 * bw[1];
                const float bx = gx + f1 * fw[0] + b1 * bw[0];
                const float by = gy + f1 * fw[1] + b1 * bw[1];
                // A pixel of one frame that the other frame does not show (covered or
                // revealed between them) takes its colour from the frame that shows it.
                const float hidden_a = at_clamped<float>(
                    flow.occluded_a, static_cast<int>(ax + 0.5f), static_cast<int>(ay + 0.5f));
                const float hidden_b = at_clamped<float>(
                    flow.occluded_b, static_cast<int>(bx + 0.5f), static_cast<int>(by + 0.5f));
                float wa = (1 - tf) * (1 - hidden_b);
                float wb = tf * (1 - hidden_a);
                if (wa + wb < MIN_BLEND_WEIGHT) {
                    wa = 1 - tf;
                    wb = tf;
                }
                const float va = pixel_at(a, (ax + 0.5f) * sx - 0.5f, (ay + 0.5f) * sy - 0.5f);
                const float vb = pixel_at(b, (bx + 0.5f) * sx - 0.5f, (by + 0.5f) * sy - 0.5f);
                o[x] = cv::saturate_cast<uchar>((wa * va + wb * vb) / (wa + wb));
            }
        }
    });
}

namespace {

// The decoded source seen through its distinct pictures: a repeated picture extends its
// anchor instead of becoming one, and anchors behind the output are let go.
class SourceWindow {
  public:
    SourceWindow(FrameQueue& queue, RetimeStats& stats) : queue_(queue), stats_(stats) {}

    // Reads until frame `index` is decoded, or the source ends.
    void read_through(long long index) {
        while (!done_ && decoded_ <= index)
            pull();
    }
    // Reads until the picture that holds frame `index` is followed by another one.
    void read_past_run_of(long long index) {
        read_through(index + 1);
        while (!done_ && anchors_.back().first <= index)
            pull();
    }
    bool exhausted(double x) const { return done_ && x > decoded_ - 1 + 1e-9; }
    long long decoded() const { return decoded_; }

    struct Anchor {
        Picture picture;
        long long first = 0;  // the frame where this picture first appears
        long long last = 0;
    };
    // Lets go of the anchors before the one showing frame `index`, so that at(0) shows it
    // (the last one past the end of the source).
    void keep_from(long long index) {
        std::size_t i = 0;
        while (i + 1 < anchors_.size() && anchors_[i + 1].first <= index)
            ++i;
        anchors_.erase(anchors_.begin(), anchors_.begin() + static_cast<long>(i));
    }
    const Anchor& at(std::size_t i) const { return anchors_.at(i); }
    std::size_t size() const { return anchors_.size(); }

  private:
    void pull() {
        std::optional<Picture> p = queue_.pop();
        if (!p) {
            done_ = true;
            return;
        }
        const long long index = decoded_++;
        ++stats_.source_frames;
        if (!anchors_.empty() &&
            mean_difference(anchors_.back().picture.grey, p->grey) < DUPLICATE_MEAN_DIFFERENCE) {
            anchors_.back().last = index;
            return;
        }
        anchors_.push_back({std::move(*p), index, index});
    }

    FrameQueue& queue_;
    RetimeStats& stats_;
    std::deque<Anchor> anchors_;
    long long decoded_ = 0;
    bool done_ = false;
};

void copy_planes(const Picture& p, std::string& out) {
    out.clear();
    for (const cv::Mat* plane : {&p.y, &p.u, &p.v})
        out.append(reinterpret_cast<const char*>(plane->data), plane->total());
}

}  // namespace

RetimeStats retime_frames(const RetimeSpec& spec, const std::string& out_path) {
    std::vector<std::string> decode_args = {"ffmpeg", "-y", "-v", "error"};
    if (spec.start) decode_args.insert(decode_args.end(), {"-ss", format_seconds(*spec.start)});
    if (spec.duration) {
        decode_args.insert(decode_args.end(), {"-t", format_seconds(*spec.duration)});
    }
    decode_args.insert(decode_args.end(), {"-i", spec.video_path, "-an", "-pix_fmt", "yuv420p",
                                           "-f", "yuv4mpegpipe", "-"});

    FrameQueue queue;
    Y4mReader reader(queue);
    std::thread decoder([&] {
        std::exception_ptr error;
        try {
            run_streaming_checked(decode_args,
                                  {.output = [&](std::string_view chunk) { reader.feed(chunk); }});
        } catch (...) {
            if (!queue.stopped()) error = std::current_exception();
        }
        queue.finish(error);
    });
    // However this call ends, the decoder is told to stop and waited for.
    struct JoinDecoder {
        FrameQueue& queue;
        std::thread& thread;
        ~JoinDecoder() {
            queue.stop();
            thread.join();
        }
    } join_decoder{queue, decoder};

    const std::optional<cv::Size> size = queue.wait_size();
    if (!size) {
        if (queue.error()) std::rethrow_exception(queue.error());
        throw ProcessError("the decoder gave no frames for " + spec.video_path);
    }

    RetimeStats stats;
    SourceWindow source(queue, stats);
    const long long total = spec.output_frames.value_or(0);
    long long k = 0;
    long long pair_first = -1;  // the anchor whose flow to the next one is in `pair`
    bool pair_is_cut = false;
    PairFlow pair;
    std::vector<double> match_errors;
    std::string frame_bytes;
    Picture blended;

    // The frame for output k, or false when there are no more.
    const auto make_frame = [&]() -> bool {
        if (spec.output_frames && k >= *spec.output_frames) return false;
        const double x = spec.source_time(k) * spec.fps;
        const long long nearest = std::llround(x);
        source.read_through(std::max(0LL, static_cast<long long>(std::ceil(x))));
        if (source.decoded() == 0) return false;
        if (!spec.output_frames && source.exhausted(x)) return false;

        if (std::abs(x - nearest) / spec.fps <= EXACT_FRAME_SECONDS) {
            source.keep_from(nearest);
            copy_planes(source.at(0).picture, frame_bytes);
            return true;
        }
        const long long below = static_cast<long long>(std::floor(x));
        source.read_past_run_of(below);
        source.keep_from(below);
        if (source.size() < 2) {  // past the last distinct picture: it holds
            copy_planes(source.at(0).picture, frame_bytes);
            return true;
        }
        const auto& a = source.at(0);
        const auto& b = source.at(1);
        if (pair_first != a.first) {
            pair = pair_flow(a.picture.grey, b.picture.grey);
            pair_first = a.first;
            match_errors.push_back(pair.match_error);
            pair_is_cut = pair.match_error > CUT_MIN_ERROR &&
                          pair.match_error > CUT_MEDIAN_RATIO * median_of(match_errors);
            if (pair_is_cut) ++stats.cut_pairs;
        }
        const double t = (x - a.first) / static_cast<double>(b.first - a.first);
        if (pair_is_cut) {
            copy_planes(t < 0.5 ? a.picture : b.picture, frame_bytes);
            return true;
        }
        blend_plane(a.picture.y, b.picture.y, pair, t, blended.y);
        blend_plane(a.picture.u, b.picture.u, pair, t, blended.u);
        blend_plane(a.picture.v, b.picture.v, pair, t, blended.v);
        copy_planes(blended, frame_bytes);
        ++stats.frames_synthesised;
        return true;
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
    run_streaming_checked(encode_args, {.input = [&]() -> std::string_view {
                              if (pending) {  // the last frame went out
                                  ++k;
                                  ++stats.frames_written;
                                  if (spec.progress) spec.progress(k, total);
                              }
                              pending = make_frame();
                              return pending ? std::string_view(frame_bytes) : std::string_view();
                          }});
    if (queue.error()) std::rethrow_exception(queue.error());
    return stats;
}

RetimeStats interpolate_clip(const std::string& in_path, const std::string& out_path, int factor,
                             const RetimeProgress& progress) {
    if (factor < 1) throw std::invalid_argument("factor must be at least 1");
    const ProcessResult probed =
        run_checked({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                     "stream=r_frame_rate", "-of", "csv=p=0", in_path});
    const std::size_t slash = probed.out.find('/');
    const double num = std::strtod(probed.out.c_str(), nullptr);
    const double den =
        slash == std::string::npos ? 1.0 : std::strtod(probed.out.c_str() + slash + 1, nullptr);
    if (!(num > 0 && den > 0)) throw std::runtime_error("no frame rate for " + in_path);
    const double fps = num / den;
    const double out_rate = fps * factor;
    return retime_frames({.video_path = in_path,
                          .fps = fps,
                          .output_fps = out_rate,
                          .source_time = [=](long long k) { return k / out_rate; },
                          .progress = progress},
                         out_path);
}

}  // namespace brindo
