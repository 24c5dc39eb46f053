// Analysis throughput against plain decoding, and peak memory against clip length.
//
// Makes 1080p30 H.264 clips (crf 16, like the trimmed clip) with ffmpeg, then measures in one
// run the frames per second of (a) a loop that only decodes every frame, (b) the cut analysis
// and (c) the motion analysis on a 20 s clip, (d) the time the cut test's structure cue alone
// takes on that clip's sampled frames, as a share of (b) and (c), and the peak resident memory
// of a motion analysis of a 10 s and a 40 s clip, each in a child process of its own.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <random>
#include <string>
#include <vector>

#include "engine/analysis/analysis.hpp"
#include "engine/analysis/analysis_internal.hpp"
#include "engine/sys/process.hpp"
#include "tests/support/test_job.hpp"

extern char** environ;

namespace brindo {
namespace {
namespace fs = std::filesystem;

constexpr int CLIP_FPS = 30;
constexpr int LONG_SECONDS = 40;

struct Timed {
    double seconds = 0;
    long long frames = 0;
    double fps() const { return frames / seconds; }
};

template <typename F>
double _time_seconds(F work) {
    const auto t0 = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

long long _decode_only(const std::string& path) {
    cv::VideoCapture capture(path, cv::CAP_FFMPEG);
    long long frames = 0;
    while (capture.grab())
        ++frames;
    return frames;
}

// Seconds spent in the structure cue alone (structure image and block comparison) over the
// sampled frames of `path`, each scaled to the analysis image first (not timed); `changes`
// receives the per-sample changes so the work cannot be optimised away.
double _structure_cue_seconds(const std::string& path, std::vector<double>& changes) {
    cv::VideoCapture capture(path, cv::CAP_FFMPEG);
    cv::Mat frame, small, previous;
    double seconds = 0;
    for (int number = 0; capture.grab(); ++number) {
        if (number % FRAME_STRIDE != 0) continue;
        if (!capture.retrieve(frame)) break;
        cv::resize(frame, small, cv::Size(ANALYSIS_WIDTH, analysis_height(frame.cols, frame.rows)));
        seconds += _time_seconds([&] {
            cv::Mat structure = internal::structure_image(small);
            if (!previous.empty())
                changes.push_back(internal::structure_change(previous, structure));
            previous = std::move(structure);
        });
    }
    return seconds;
}

// Peak resident memory in MB of a fresh copy of this program analysing `clip`.
double _child_peak_mb(const std::string& self, const std::string& clip) {
    std::vector<std::string> args = {self, "--analyse-only", clip};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("cannot start " + self);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("memory child failed on " + clip);
    }
    return usage.ru_maxrss / 1024.0;  // kilobytes on Linux
}

void _make_clips(const fs::path& dir) {
    const std::string long_clip = (dir / "clip40.mp4").string();
    char source[96];
    std::snprintf(source, sizeof source, "testsrc2=size=1920x1080:rate=%d:duration=%d", CLIP_FPS,
                  LONG_SECONDS);
    run_checked({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i", source, "-c:v", "libx264",
                 "-preset", "fast", "-crf", "16", "-pix_fmt", "yuv420p", long_clip});
    for (const int seconds : {10, 20}) {
        const fs::path out = dir / ("clip" + std::to_string(seconds) + ".mp4");
        run_checked({"ffmpeg", "-y", "-v", "error", "-i", long_clip, "-t", std::to_string(seconds),
                     "-c", "copy", out.string()});
    }
}

int _bench(const std::string& self) {
    std::mt19937_64 gen(std::random_device{}());
    const fs::path dir = fs::temp_directory_path() / ("brindo_bench_" + std::to_string(gen()));
    fs::create_directories(dir);
    int failures = 0;
    try {
        std::printf("making 1080p30 clips ...\n");
        _make_clips(dir);
        const std::string clip = (dir / "clip20.mp4").string();
        _decode_only(clip);  // warm the file cache and the decoder's libraries

        Timed decode, cuts, motion;
        decode.seconds = _time_seconds([&] { decode.frames = _decode_only(clip); });
        CutAnalysis cut_result;
        cuts.seconds = _time_seconds([&] { cut_result = compute_cut_flags(testkit::job(), clip); });
        MotionAnalysis motion_result;
        motion.seconds =
            _time_seconds([&] { motion_result = compute_motion_curve(testkit::job(), clip); });
        cuts.frames = motion.frames = decode.frames;

        std::printf("1080p30 20 s clip, %lld frames\n", decode.frames);
        std::printf("(a) decode only     %7.1f fps\n", decode.fps());
        std::printf("(b) cut analysis    %7.1f fps   b/a %.3f\n", cuts.fps(),
                    cuts.fps() / decode.fps());
        std::printf("(c) motion analysis %7.1f fps   c/a %.3f\n", motion.fps(),
                    motion.fps() / decode.fps());

        std::vector<double> changes;
        const double cue_seconds = _structure_cue_seconds(clip, changes);
        std::printf("(d) structure cue   %7.2f ms per sample   d/b %.3f   d/c %.4f\n",
                    1000.0 * cue_seconds / std::max<std::size_t>(1, changes.size()),
                    cue_seconds / cuts.seconds, cue_seconds / motion.seconds);

        // A fast but wrong analysis must not pass for a fast one.
        const std::size_t expected_samples = (decode.frames - 1) / FRAME_STRIDE;
        if (motion_result.sample_indices.size() != expected_samples ||
            cut_result.sample_indices != motion_result.sample_indices ||
            cut_result.is_cut != motion_result.is_cut ||
            motion_result.curve.size() != expected_samples || changes.size() != expected_samples) {
            std::printf("FAILED: the analyses disagree with each other or with the frame count\n");
            ++failures;
        }
        // The test pattern has no cut: a cue that fires on it is wrong, however fast.
        if (std::any_of(cut_result.is_cut.begin(), cut_result.is_cut.end(),
                        [](bool cut) { return cut; })) {
            std::printf("FAILED: a cut was flagged in a clip without cuts\n");
            ++failures;
        }

        for (const int seconds : {10, LONG_SECONDS}) {
            const std::string path = (dir / ("clip" + std::to_string(seconds) + ".mp4")).string();
            std::printf("peak memory, motion analysis of %d s: %.1f MB\n", seconds,
                        _child_peak_mb(self, path));
        }
    } catch (const std::exception& e) {
        std::printf("FAILED: %s\n", e.what());
        ++failures;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace brindo

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--analyse-only") {
        const auto result = brindo::compute_motion_curve(brindo::testkit::job(), argv[2]);
        return result.curve.empty() ? 1 : 0;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress shows even when piped to a file
    return brindo::_bench(std::filesystem::canonical("/proc/self/exe").string());
}
