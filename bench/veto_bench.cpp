// Up to which motion the frames engine's synthesised frames beat showing a real frame twice.
// Clips made here at 720p, 1080p and 4K (a camera pan over a textured still, a textured box
// sliding over a still background, and a square turning as it slides) lose 1 frame of every
// 2, or 3 of every 4; the frames
// engine's own synthesis puts them back from the kept frames, and each made frame is compared
// (Y-PSNR) with the frame that was dropped, against the nearest kept frame repeated (the
// earlier one on a tie), which is what a slowed region shows when interpolation is refused.
//
// "motion" is the displacement between neighbouring kept frames, the pair the synthesis has
// to bridge, so it is what the displacement estimate measures on a real source: the estimate
// of each kept clip is printed beside it, since that number is what the veto compares.
// Every motion is whole pixels per original frame, so a dropped frame lies exactly where the
// synthesis should put it; the overlays work in RGB, where 4:2:0 would snap positions to even
// pixels.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <numeric>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "engine/render/region_render.hpp"
#include "engine/render/retime.hpp"
#include "tests/support/clips.hpp"
#include "tests/support/test_job.hpp"

namespace brindo {
namespace {

constexpr int CLIP_FPS = 30;

struct Size {
    const char* name;
    int width, height;
    int kept_frames;  // frames of the kept clip: fewer at the larger sizes, which cost more
    // Displacements between kept frames in full-resolution pixels; 720p has the most rows,
    // the larger sizes fewer, as they cost more.
    std::vector<int> motions_px;
};

// Each size also gets rows at fixed fractions of its width, so the sizes can be compared where
// the estimate stops following the motion and where the synthesis stops winning.
const double MOTIONS_OF_WIDTH[] = {0.06, 0.10, 0.20, 0.30};

// The Y planes of every frame of `file`, decoded by ffmpeg (no colour conversion on the way).
std::vector<cv::Mat> decode_luma(const testkit::TempDir& dir, const std::string& file, int width,
                                 int height) {
    const std::string raw = (dir / "luma.yuv").string();
    testkit::ffmpeg({"-i", file, "-f", "rawvideo", "-pix_fmt", "yuv420p", raw});
    std::ifstream in(raw, std::ios::binary);
    const std::size_t luma = static_cast<std::size_t>(width) * height;
    const std::size_t frame = luma * 3 / 2;
    std::vector<char> buffer(frame);
    std::vector<cv::Mat> planes;
    while (in.read(buffer.data(), static_cast<std::streamsize>(frame))) {
        cv::Mat y(height, width, CV_8U);
        std::copy_n(buffer.data(), luma, y.data);
        planes.push_back(y);
    }
    return planes;
}

double mean(const std::vector<double>& v) {
    return std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

// The filter graph of one scene over the still texture [0:v], moving `step` pixels per
// original frame.
std::string scene_graph(const std::string& scene, const Size& size, int step) {
    const std::string w = std::to_string(size.width), h = std::to_string(size.height);
    if (scene == "pan") {
        return "[0:v]crop=" + w + ":" + h + ":x='" + std::to_string(step) + "*n':y=0";
    }
    if (scene == "turn") {
        // A square half the height across, turning about its centre so that its corners move
        // `step` pixels per frame, while it slides right by as much: every part of it moves
        // differently, as a limb or a thrown object does.
        const int side = size.height / 2 / 2 * 2;
        const double radius = side / 1.41421356;
        char turn[64];
        std::snprintf(turn, sizeof turn, "%.9f", step / radius);
        return "[0:v]split[a][b];[a]crop=" + w + ":" + h +
               ":0:0[bg];[b]crop=" + std::to_string(side) + ":" + std::to_string(side) + ":" +
               std::to_string(size.width / 2) + ":" + std::to_string(size.height / 4) +
               ",format=rgba,rotate=a='n*" + turn + "':ow='hypot(iw,ih)':oh=ow:c=black@0[obj];" +
               "[bg][obj]overlay=x='" + std::to_string(size.width / 10) + "+" +
               std::to_string(step) + "*n':y=" + std::to_string(size.height / 8) + ":format=rgb";
    }
    // A box a third of the width and half the height, a different part of the texture turned
    // upside down, sliding right over the still background: a sixth of the picture moves, so
    // the 90th percentile of the flow sees it.
    const std::string bw = std::to_string(size.width / 3 / 2 * 2);
    const std::string bh = std::to_string(size.height / 2 / 2 * 2);
    return "[0:v]split[a][b];[a]crop=" + w + ":" + h + ":0:0[bg];[b]crop=" + bw + ":" + bh + ":" +
           std::to_string(size.width / 2) + ":" + std::to_string(size.height / 4) +
           ",hflip,vflip[box];[bg][box]overlay=x='" + std::to_string(size.width / 10) + "+" +
           std::to_string(step) + "*n':y=" + std::to_string(size.height / 4) + ":format=rgb";
}

struct Row {
    double psnr_synth = 0, psnr_repeat = 0, estimate = 0;
    long long cut_pairs = 0;
};

// How many kept frames a clip of this scene and motion gets: the pan stays on the texture
// and the moving object inside the picture, and at least two pairs are measured.
int kept_frames(const std::string& scene, const Size& size, int motion) {
    const double travel = scene == "pan" ? 1.0 : 0.55;
    return std::clamp(1 + static_cast<int>(travel * size.width / motion), 3, size.kept_frames);
}

Row measure(const testkit::TempDir& dir, const std::string& texture, const std::string& scene,
            const Size& size, int motion, int factor) {
    const int step = motion / factor;
    const int kept_count = kept_frames(scene, size, motion);
    const int frames = (kept_count - 1) * factor + 1;
    const std::string original = (dir / "original.mkv").string();
    testkit::ffmpeg({"-loop", "1", "-framerate", std::to_string(CLIP_FPS), "-i", texture,
                     "-filter_complex", scene_graph(scene, size, step) + ",format=yuv420p",
                     "-frames:v", std::to_string(frames), "-c:v", "libx264", "-qp", "0", "-preset",
                     "ultrafast", original});
    const std::string kept = (dir / "kept.mkv").string();
    const double kept_rate = static_cast<double>(CLIP_FPS) / factor;
    testkit::ffmpeg({"-i", original, "-vf",
                     "select='not(mod(n," + std::to_string(factor) + "))',setpts=N/(" +
                         std::to_string(kept_rate) + "*TB)",
                     "-r", std::to_string(kept_rate), "-c:v", "libx264", "-qp", "0", "-preset",
                     "ultrafast", kept});
    const std::string made = (dir / "made.mp4").string();
    Row row;
    row.cut_pairs = interpolate_clip(testkit::job(), kept, made, factor).cut_pairs;
    row.estimate = estimate_frame_displacement(kept, 0.0, (kept_count + 1) / kept_rate);

    const std::vector<cv::Mat> truth = decode_luma(dir, original, size.width, size.height);
    const std::vector<cv::Mat> out = decode_luma(dir, made, size.width, size.height);
    const std::size_t n = std::min(truth.size(), out.size());
    std::vector<double> synth, repeat;
    for (std::size_t i = 0; i < n; ++i) {
        if (i % factor == 0) continue;
        // The repeat comes from the same output file, so both sides went through the same
        // encoder; a tie goes to the earlier frame.
        const std::size_t offset = i % factor;
        const std::size_t nearest = 2 * offset <= static_cast<std::size_t>(factor)
                                        ? i - offset
                                        : std::min(i - offset + factor, n - 1);
        synth.push_back(cv::PSNR(truth[i], out[i]));
        repeat.push_back(cv::PSNR(truth[i], out[nearest]));
    }
    row.psnr_synth = mean(synth);
    row.psnr_repeat = mean(repeat);
    return row;
}

// Sizes or scenes named on the command line run alone: a name of each kind given narrows
// that kind, no name of a kind keeps all of them.
bool wanted(const std::vector<std::string>& only, const std::string& name) {
    const auto named = [&](std::initializer_list<const char*> kind) {
        return std::any_of(kind.begin(), kind.end(), [&](const char* k) {
            return std::find(only.begin(), only.end(), k) != only.end();
        });
    };
    const bool is_size = name == "720p" || name == "1080p" || name == "4K";
    const bool kind_named =
        is_size ? named({"720p", "1080p", "4K"}) : named({"pan", "box", "turn"});
    return !kind_named || std::find(only.begin(), only.end(), name) != only.end();
}

int run(const std::vector<std::string>& only) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const testkit::TempDir dir;
    const Size sizes[] = {{"720p", 1280, 720, 7, {2, 4, 8, 16, 24, 32, 48, 60}},
                          {"1080p", 1920, 1080, 5, {2, 24, 60}},
                          {"4K", 3840, 2160, 3, {2, 60}}};
    const char* scenes[] = {"pan", "box", "turn"};
    std::printf("%-6s %-5s %6s %7s %6s %9s %8s %9s %10s %5s %s\n", "size", "scene", "motion",
                "motion/w", "factor", "estimate", "est/w", "PSNR syn", "PSNR rep", "cuts",
                "synth wins?");
    int checked = 0, wins_small = 0;
    for (const Size& size : sizes) {
        if (!wanted(only, size.name)) continue;
        std::vector<int> motions = size.motions_px;
        for (const double share : MOTIONS_OF_WIDTH) {
            motions.push_back(static_cast<int>(share * size.width / 4) * 4);
        }
        std::sort(motions.begin(), motions.end());
        // The texture is twice the width (wide enough for the longest pan); grain over the
        // fractal gives the flow something to hold on to at full size.
        const std::string texture = (dir / (std::string(size.name) + ".png")).string();
        const int texture_width = 2 * size.width + 16;
        testkit::ffmpeg({"-f", "lavfi", "-i",
                         "mandelbrot=s=" + std::to_string(texture_width) + "x" +
                             std::to_string(size.height) + ":start_scale=1.2:maxiter=256",
                         "-vf", "noise=alls=24:allf=0,gblur=sigma=0.8", "-frames:v", "1", texture});
        for (const char* scene : scenes) {
            if (!wanted(only, scene)) continue;
            for (const int factor : {2, 4}) {
                for (const int motion : motions) {
                    if (motion % factor != 0) continue;
                    const Row r = measure(dir, texture, scene, size, motion, factor);
                    const bool wins = r.psnr_synth > r.psnr_repeat;
                    std::printf("%-6s %-5s %6d %7.2f%% %6d %9.1f %7.2f%% %9.2f %10.2f %5lld %s\n",
                                size.name, scene, motion, 100.0 * motion / size.width, factor,
                                r.estimate, 100.0 * r.estimate / size.width, r.psnr_synth,
                                r.psnr_repeat, r.cut_pairs, wins ? "yes" : "no");
                    // The check that keeps a fast but broken synthesis from passing: at small
                    // motions it must win everywhere.
                    if (motion <= 16) {
                        ++checked;
                        wins_small += wins ? 1 : 0;
                    }
                }
            }
        }
    }
    std::printf("synthesis beats repetition in %d of %d rows with motion <= 16 px\n", wins_small,
                checked);
    return wins_small == checked ? 0 : 1;
}

}  // namespace
}  // namespace brindo

int main(int argc, char** argv) {
    return brindo::run(std::vector<std::string>(argv + 1, argv + argc));
}
