// Wall time of one slow-motion region under both render engines, against two floors:
// - raw floor: the x264 run alone, encoding the frame engine's own output frames (decoded
//   beforehand into a raw file) with the same settings. This is what any re-timing that
//   writes those frames must pay at least.
// - plain command: decoding the region and encoding the same number of frames with nothing in
//   between (the command without interpolation). Its frames are mostly repeats, which x264
//   encodes for a fraction of the cost of distinct pictures, so it sits well below the raw
//   floor of a slow-motion region.
//
// One 3-s region at 1080p30 and at 720p30, slowed to 0.25 with 1-s ease transitions (factor 4).
// Checks that both engines write the same number of frames, so a fast but wrong change fails.
// Processor seconds (this program and its children) are printed beside the wall times: on a
// machine shared with other work they move far less than the wall times do.
//
// Then the peak memory of the frame-by-frame engine on 1080p regions of two lengths, each
// rendered by a child run of this program: its own peak and its largest child's (the encoder).
//
// retime_bench [--skip-minterpolate] [SIZE...]  sizes such as 1920x1080 (default: 1920x1080
//                                               1280x720)
// retime_bench --memory-only
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/render/region_render.hpp"
#include "tests/support/clips.hpp"
#include "tests/support/test_job.hpp"

extern char** environ;

namespace brindo {
namespace {

constexpr int CLIP_FPS = 30;
constexpr long long REGION_FRAMES = 90;
constexpr double SLOW_SPEED = 0.25;
constexpr double T1 = 0.0, T2 = 1.0, T3 = 2.0, T4 = 3.0;
// Region lengths for the memory figures, in source frames, all at half speed.
constexpr long long MEMORY_REGION_FRAMES[] = {60, 240};
constexpr double MEMORY_SPEED = 0.5;

struct Cost {
    double wall = 0;
    double cpu = 0;  // user and system seconds of this program and its waited-for children
};

double cpu_seconds() {
    double total = 0;
    for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage usage{};
        getrusage(who, &usage);
        total += usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
                 usage.ru_stime.tv_usec / 1e6;
    }
    return total;
}

template <typename F>
Cost measure(F work) {
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    work();
    return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
            cpu_seconds() - cpu0};
}

// A slow pan over a detailed still picture: little enough motion per frame that the
// displacement check keeps interpolation on at both sizes.
std::string make_clip(const testkit::TempDir& dir, const std::string& size, int frames) {
    const std::string clip = (dir / (size + ".mp4")).string();
    const std::string w = size.substr(0, size.find('x'));
    const std::string h = size.substr(size.find('x') + 1);
    testkit::ffmpeg(
        {"-f", "lavfi", "-i",
         "mandelbrot=s=2560x1440:start_scale=1.2,trim=end_frame=1,loop=" + std::to_string(frames) +
             ":1:0,setpts=N/30/TB,crop=" + w + ":" + h + ":x='20+t*60':y='10+t*20'",
         "-r", "30", "-c:v", "libx264", "-preset", "fast", "-crf", "16", "-pix_fmt", "yuv420p",
         clip});
    return clip;
}

// Times x264 alone on the frames of `rendered`, read from a raw file decoded beforehand.
Cost encode_raw_frames(const testkit::TempDir& dir, const std::string& rendered,
                       const std::string& size) {
    const std::string raw = (dir / "frames.yuv").string();
    testkit::ffmpeg({"-i", rendered, "-f", "rawvideo", "-pix_fmt", "yuv420p", raw});
    const std::string out = (dir / "raw_floor.mp4").string();
    const Cost cost = measure([&] {
        testkit::ffmpeg({"-f",         "rawvideo", "-pix_fmt",   "yuv420p",
                         "-s",         size,       "-framerate", std::to_string(CLIP_FPS),
                         "-i",         raw,        "-an",        "-c:v",
                         "libx264",    "-preset",  "fast",       "-crf",
                         "16",         "-pix_fmt", "yuv420p",    "-movflags",
                         "+faststart", out});
    });
    std::filesystem::remove(raw);
    return cost;
}

int compare_engines(const std::vector<std::string>& sizes, bool with_minterpolate) {
    const testkit::TempDir dir;
    std::printf("%-6s %9s %10s %8s %8s %7s %9s %9s %9s %9s %9s\n", "size", "frames s", "minterp s",
                "raw fl s", "plain s", "frames", "speed-up", "vs raw fl", "cpu raw", "vs plain",
                "cpu plain");
    int failures = 0;
    for (const std::string& size : sizes) {
        const std::string clip = make_clip(dir, size, 120);
        const auto render = [&](RenderEngine engine, bool allow, const std::string& out) {
            return measure([&] {
                render_variable_speed_region(testkit::job(), clip, 15, 15 + REGION_FRAMES, CLIP_FPS,
                                             T1, T2, T3, T4, SLOW_SPEED, 1.0, out, std::nullopt,
                                             allow, "ease", {.engine = engine});
            });
        };
        const std::string frames_out = (dir / "frames.mp4").string();
        const std::string minterp_out = (dir / "minterp.mp4").string();
        const std::string floor_out = (dir / "floor.mp4").string();
        const Cost frames = render(RenderEngine::frames, true, frames_out);
        const Cost minterp =
            with_minterpolate ? render(RenderEngine::minterpolate, true, minterp_out) : Cost{};
        const Cost floor = render(RenderEngine::minterpolate, false, floor_out);
        const long long n_frames = testkit::probe(frames_out).video()->frames;
        const long long n_minterp =
            with_minterpolate ? testkit::probe(minterp_out).video()->frames : n_frames;
        const long long n_floor = testkit::probe(floor_out).video()->frames;
        const Cost raw_floor = encode_raw_frames(dir, frames_out, size);
        if (n_frames != n_minterp || std::abs(n_frames - n_floor) > 1) {
            std::printf("FRAME COUNTS DIFFER: frames %lld, minterpolate %lld, floor %lld\n",
                        n_frames, n_minterp, n_floor);
            ++failures;
        }
        std::printf("%-6s %9.2f %10.2f %8.2f %8.2f %7lld %8.2fx %8.2fx %8.2fx %8.2fx %8.2fx\n",
                    size.substr(size.find('x') + 1).c_str(), frames.wall, minterp.wall,
                    raw_floor.wall, floor.wall, n_frames, minterp.wall / frames.wall,
                    frames.wall / raw_floor.wall, frames.cpu / raw_floor.cpu,
                    frames.wall / floor.wall, frames.cpu / floor.cpu);
    }
    return failures;
}

// Child run: renders one region and prints its own peak and its largest child's, in MB.
int render_for_memory(const std::string& clip, long long frames, const std::string& out) {
    render_variable_speed_region(testkit::job(), clip, 0, frames, CLIP_FPS, 0.0, 0.0,
                                 frames / double(CLIP_FPS), frames / double(CLIP_FPS), MEMORY_SPEED,
                                 1.0, out, std::nullopt, true, "linear",
                                 {.engine = RenderEngine::frames});
    rusage self{}, children{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    std::printf("%.0f %.0f\n", self.ru_maxrss / 1024.0, children.ru_maxrss / 1024.0);
    return 0;
}

int compare_memory(const std::string& self) {
    const testkit::TempDir dir;
    const std::string clip = make_clip(dir, "1920x1080", 260);
    std::printf("\n%-22s %14s %16s\n", "1080p region", "own peak MB", "encoder peak MB");
    for (const long long frames : MEMORY_REGION_FRAMES) {
        const std::string report = (dir / "memory.txt").string();
        const std::string out = (dir / "memory.mp4").string();
        std::vector<std::string> args = {self, "--memory-child", clip, std::to_string(frames), out};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, report.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = 0;
        const int spawned =
            posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) throw std::runtime_error("cannot start " + self);
        int status = 0;
        waitpid(pid, &status, 0);
        double own = 0, encoder = 0;
        if (FILE* f = std::fopen(report.c_str(), "r")) {
            if (std::fscanf(f, "%lf %lf", &own, &encoder) != 2) own = encoder = 0;
            std::fclose(f);
        }
        std::printf("%4lld frames at %.2f     %14.0f %16.0f\n", frames, MEMORY_SPEED, own, encoder);
    }
    return 0;
}

int run(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc == 5 && std::string(argv[1]) == "--memory-child") {
        return render_for_memory(argv[2], std::atoll(argv[3]), argv[4]);
    }
    const std::string self = argv[0];
    if (argc == 2 && std::string(argv[1]) == "--memory-only") return compare_memory(self);
    std::vector<std::string> sizes;
    bool with_minterpolate = true;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--skip-minterpolate") {
            with_minterpolate = false;
        } else {
            sizes.emplace_back(argv[i]);
        }
    }
    if (sizes.empty()) sizes = {"1920x1080", "1280x720"};
    const int failures = compare_engines(sizes, with_minterpolate);
    compare_memory(self);
    return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace brindo

int main(int argc, char** argv) {
    return brindo::run(argc, argv);
}
