#include "engine/jobs/range_read.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

#include "engine/jobs/job_common.hpp"
#include "engine/jobs/output_check.hpp"
#include "engine/sys/process.hpp"

namespace brindo {
namespace {

// Splits the decoder's stream of PPM pictures ("P6\nW H\n255\n" and the RGB bytes) into
// frames, each converted once into the analysis's BGR buffer.
class PpmReader {
  public:
    PpmReader(const SampleSink& sample, const WorkSink& progress, double expected_frames)
        : sample_(sample), progress_(progress), expected_(expected_frames) {}

    void feed(std::string_view chunk) {
        while (!chunk.empty()) {
            if (body_bytes_ > 0) {
                const std::size_t n = std::min(chunk.size(), body_bytes_ - filled_);
                std::memcpy(rgb_.data + filled_, chunk.data(), n);
                filled_ += n;
                chunk.remove_prefix(n);
                if (filled_ == body_bytes_) finish_picture();
                continue;
            }
            const std::size_t eol = chunk.find('\n');
            header_.append(chunk.substr(0, eol));
            if (header_.size() > MAX_HEADER) throw std::runtime_error("unexpected PPM stream");
            if (eol == std::string_view::npos) return;
            chunk.remove_prefix(eol + 1);
            header_.push_back('\n');
            if (std::count(header_.begin(), header_.end(), '\n') == 3) start_picture();
        }
    }

    void finish() const {
        if (body_bytes_ > 0 || !header_.empty()) throw std::runtime_error("PPM stream cut short");
    }

  private:
    static constexpr std::size_t MAX_HEADER = 64;

    void start_picture() {
        int width = 0, height = 0, depth = 0;
        char magic[3] = {};
        if (std::sscanf(header_.c_str(), "%2s %d %d %d", magic, &width, &height, &depth) != 4 ||
            std::strcmp(magic, "P6") != 0 || width <= 0 || height <= 0 || depth != 255) {
            throw std::runtime_error("unexpected PPM header: " + header_);
        }
        header_.clear();
        if (rgb_.cols != width || rgb_.rows != height) rgb_.create(height, width, CV_8UC3);
        body_bytes_ = static_cast<std::size_t>(width) * height * 3;
        filled_ = 0;
    }
    void finish_picture() {
        cv::cvtColor(rgb_, bgr_, cv::COLOR_RGB2BGR);
        const int number = samples_ * FRAME_STRIDE;
        ++samples_;
        report_work(progress_, number, expected_);
        sample_(bgr_, number);
        body_bytes_ = 0;
    }

    const SampleSink& sample_;
    const WorkSink& progress_;
    double expected_ = 0;
    std::string header_;
    cv::Mat rgb_, bgr_;
    std::size_t body_bytes_ = 0;  // of the picture being filled; 0 between pictures
    std::size_t filled_ = 0;
    int samples_ = 0;
};

}  // namespace

RangeInput range_input(JobContext& job, const std::string& clip_path, double start_frame,
                       double end_frame, double fps) {
    const std::vector<std::string> trim =
        _trim_args(job, clip_path, start_frame, end_frame, fps, "-");
    const auto in = std::find(trim.begin(), trim.end(), "-i");
    if (in == trim.end() || in + 1 == trim.end()) throw std::logic_error("trim without an input");
    RangeInput input;
    // What the trim puts between "ffmpeg -y" and its input, then the input itself.
    input.args.assign(trim.begin() + 2, in + 2);
    const auto vf = std::find(in, trim.end(), "-vf");
    if (vf != trim.end() && vf + 1 != trim.end()) input.filter = *(vf + 1);
    if (const std::optional<VideoFacts> facts = source_video_facts(job, clip_path);
        facts && facts->pixels > 0) {
        input.picture_area = static_cast<long long>(facts->pixels);
    }
    return input;
}

ProcessResult read_range(JobContext& job, const RangeInput& input, const std::string& standin_path,
                         const SampleSink& sample, const WorkSink& progress,
                         double expected_frames) {
    const std::string head = input.filter.empty() ? "" : input.filter + ",";
    // One decoding feeds two outputs, each through its own filters: every third frame scaled
    // as the analysis would scale it, and the stand-in, a corner of every frame with its
    // number painted over it. Both take the stream the trim would take.
    const std::string analysis_filter = head + "select='not(mod(n," + std::to_string(FRAME_STRIDE) +
                                        "))',scale=w=" + std::to_string(ANALYSIS_WIDTH) +
                                        ":h='trunc(ih*(" + std::to_string(ANALYSIS_WIDTH) +
                                        "/iw))':flags=bilinear,format=rgb24";
    // The filters work on small pictures, where handing each one to a pool of threads costs
    // more than the filtering itself: with them the read took over twice as long as decoding.
    std::vector<std::string> args = {"ffmpeg", "-y", "-v", "error", "-filter_threads", "1"};
    args.insert(args.end(), input.args.begin(), input.args.end());
    args.insert(args.end(),
                {"-vf", analysis_filter, "-an", "-fps_mode", "passthrough", "-f", "image2pipe",
                 "-c:v", "ppm", "pipe:1", "-vf", head + frame_number_painter(), "-sn", "-dn"});
    const std::vector<std::string> standin = standin_encode_args(standin_path);
    args.insert(args.end(), standin.begin(), standin.end());
    PpmReader reader(sample, progress, expected_frames);
    ProcessResult run =
        run_checked(job, args, {.output = [&](std::string_view chunk) { reader.feed(chunk); }});
    reader.finish();
    return run;
}

}  // namespace brindo
