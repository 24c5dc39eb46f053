// Quality of synthesised frames against real ones. Clips made here (a textured object moving
// and turning over a textured background, a camera pan over a still picture, and a bar passing
// in front of a moving background) lose every other frame, or 3 of every 4; brindo-interpolate's
// stage and minterpolate (mi_mode=mci) put them back, and the made frames are compared with
// the dropped ones: PSNR and SSIM on luma, mean and 5th percentile, over the frames both
// methods made (minterpolate stops before the last kept frame).
//
// Every motion is steady in whole pixels per frame, so that a dropped frame lies exactly
// between its neighbours: the overlays work in RGB (in YUV 4:2:0 they snap positions to even
// pixels, a jitter of a pixel that no method can foresee), and the turning square is drawn
// whole on a transparent canvas (with rotate's "none" fill its corners keep whatever the
// filter's buffer held before).
#include <algorithm>
#include <cstdio>
#include <numeric>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <string>
#include <vector>

#include "engine/render/retime.hpp"
#include "tests/support/clips.hpp"
#include "tests/support/test_job.hpp"

namespace brindo {
namespace {

constexpr int CLIP_FPS = 30;
constexpr int CLIP_FRAMES = 60;
constexpr double SSIM_C1 = 6.5025, SSIM_C2 = 58.5225;  // (0.01*255)^2, (0.03*255)^2

std::vector<cv::Mat> decode_greys(const std::string& file) {
    cv::VideoCapture capture(file, cv::CAP_FFMPEG);
    std::vector<cv::Mat> frames;
    cv::Mat frame, grey;
    while (capture.read(frame)) {
        cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
        frames.push_back(grey.clone());
    }
    return frames;
}

// Structural similarity with the usual 11-tap Gaussian window of sigma 1.5.
double ssim(const cv::Mat& a8, const cv::Mat& b8) {
    cv::Mat a, b;
    a8.convertTo(a, CV_64F);
    b8.convertTo(b, CV_64F);
    const cv::Size window(11, 11);
    cv::Mat mu_a, mu_b, aa, bb, ab;
    cv::GaussianBlur(a, mu_a, window, 1.5);
    cv::GaussianBlur(b, mu_b, window, 1.5);
    cv::GaussianBlur(a.mul(a), aa, window, 1.5);
    cv::GaussianBlur(b.mul(b), bb, window, 1.5);
    cv::GaussianBlur(a.mul(b), ab, window, 1.5);
    const cv::Mat mu_ab = mu_a.mul(mu_b), mu_aa = mu_a.mul(mu_a), mu_bb = mu_b.mul(mu_b);
    const cv::Mat num = (2 * mu_ab + SSIM_C1).mul(2 * (ab - mu_ab) + SSIM_C2);
    const cv::Mat den = (mu_aa + mu_bb + SSIM_C1).mul((aa - mu_aa) + (bb - mu_bb) + SSIM_C2);
    cv::Mat map;
    cv::divide(num, den, map);
    return cv::mean(map)[0];
}

double percentile5(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const double k = (v.size() - 1) * 0.05;
    const std::size_t lo = static_cast<std::size_t>(k);
    const std::size_t hi = std::min(lo + 1, v.size() - 1);
    return v[lo] + (v[hi] - v[lo]) * (k - lo);
}

double mean(const std::vector<double>& v) {
    return std::accumulate(v.begin(), v.end(), 0.0) / v.size();
}

struct Scores {
    double psnr_mean, psnr_p5, ssim_mean, ssim_p5;
};

// Compares every synthesised frame (index not a multiple of `drop`) before `frames` with the
// original.
Scores score(const std::vector<cv::Mat>& truth, const std::vector<cv::Mat>& made, int drop,
             std::size_t frames) {
    std::vector<double> psnrs, ssims;
    for (std::size_t i = 0; i < frames; ++i) {
        if (i % drop == 0) continue;
        psnrs.push_back(cv::PSNR(truth[i], made[i]));
        ssims.push_back(ssim(truth[i], made[i]));
    }
    return {mean(psnrs), percentile5(psnrs), mean(ssims), percentile5(ssims)};
}

int run() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const testkit::TempDir dir;
    const std::string texture = (dir / "texture.png").string();
    testkit::ffmpeg(
        {"-f", "lavfi", "-i", "mandelbrot=s=1280x720:start_scale=1.2", "-frames:v", "1", texture});
    struct Clip {
        const char* name;
        std::string graph;  // a filter graph over the still texture as [0:v]
    };
    const Clip clips[] = {
        {"object",
         "[0:v]crop=640:360:0:0[bg];[0:v]crop=160:160:600:300,format=rgba,"
         "rotate=a='t*1.2':ow='hypot(iw,ih)':oh=ow:c=black@0[obj];"
         "[bg][obj]overlay=x='47+5*n':y='67+n':format=rgb"},
        {"pan", "[0:v]crop=640:360:x='40+5*n':y='20+n'"},
        {"occluder",
         "[0:v]crop=640:360:x='40+2*n':y=20[bg];color=c=0x305080:s=70x360[bar];"
         "[bg][bar]overlay=x='560-9*n':y=0:format=rgb"},
    };
    std::printf("%-9s %-5s %-12s %9s %9s %9s %9s\n", "clip", "drop", "method", "PSNR", "PSNR p5",
                "SSIM", "SSIM p5");
    for (const Clip& clip : clips) {
        const std::string original = (dir / (std::string(clip.name) + ".mkv")).string();
        testkit::ffmpeg({"-loop", "1", "-framerate", std::to_string(CLIP_FPS), "-i", texture,
                         "-filter_complex", clip.graph + ",format=yuv420p", "-frames:v",
                         std::to_string(CLIP_FRAMES), "-c:v", "libx264", "-qp", "0", "-preset",
                         "ultrafast", original});
        const std::vector<cv::Mat> truth = decode_greys(original);
        for (int drop : {2, 4}) {
            const std::string kept = (dir / "kept.mkv").string();
            testkit::ffmpeg({"-i", original, "-vf",
                             "select='not(mod(n," + std::to_string(drop) + "))',setpts=N/(" +
                                 std::to_string(CLIP_FPS / static_cast<double>(drop)) + "*TB)",
                             "-r", std::to_string(CLIP_FPS / static_cast<double>(drop)), "-c:v",
                             "libx264", "-qp", "0", "-preset", "ultrafast", kept});
            const std::string ours = (dir / "ours.mp4").string();
            interpolate_clip(testkit::job(), kept, ours, drop);
            const std::string theirs = (dir / "mci.mp4").string();
            testkit::ffmpeg({"-i", kept, "-vf",
                             "minterpolate=fps=" + std::to_string(CLIP_FPS) + ":mi_mode=mci", "-an",
                             "-c:v", "libx264", "-preset", "fast", "-crf", "16", "-pix_fmt",
                             "yuv420p", theirs});
            const std::vector<cv::Mat> made[] = {decode_greys(ours), decode_greys(theirs)};
            const std::size_t frames = std::min({truth.size(), made[0].size(), made[1].size()});
            for (int m = 0; m < 2; ++m) {
                const char* method = m == 0 ? "frames" : "mci";
                const Scores s = score(truth, made[m], drop, frames);
                std::printf("%-9s 1/%-3d %-12s %9.2f %9.2f %9.4f %9.4f\n", clip.name, drop, method,
                            s.psnr_mean, s.psnr_p5, s.ssim_mean, s.ssim_p5);
            }
        }
    }
    return 0;
}

}  // namespace
}  // namespace brindo

int main() {
    return brindo::run();
}
