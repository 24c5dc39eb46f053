// Prints the CPU time of making one in-between picture (grid, luma, chroma), per picture size, on
// one thread and on all cores, with a smooth made-up flow field; and a checksum so that two builds
// can be compared.
#include <chrono>
#include <cstdio>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "engine/render/retime_internal.hpp"

namespace {
using namespace brindo;

// Blurred noise with a fixed seed: the same seed and size give the same picture on each run, which
// the checksum relies on.
cv::Mat textured(cv::Size size, int seed) {
    cv::Mat picture(size, CV_8UC1);
    cv::RNG rng(seed);
    rng.fill(picture, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(picture, picture, cv::Size(0, 0), 2.0);
    return picture;
}

// Random vectors of up to 6 pixels per axis on a coarse lattice, about one node per 32 grid cells,
// are enlarged with cubic interpolation so that neighbouring cells move alike. The added 2 keeps
// at least two nodes per axis on a small grid.
PairFlow smooth_flow(cv::Size grid) {
    PairFlow flow;
    cv::Mat noise(cv::Size(grid.width / 32 + 2, grid.height / 32 + 2), CV_32FC2);
    cv::RNG(5).fill(noise, cv::RNG::UNIFORM, -6.0, 6.0);
    cv::resize(noise, flow.forward, grid, 0, 0, cv::INTER_CUBIC);
    // The backward flow is simply the forward flow negated, not a true inverse.
    flow.backward = -flow.forward;
    flow.occluded_a = cv::Mat::zeros(grid, CV_32F);
    flow.occluded_b = cv::Mat::zeros(grid, CV_32F);
    // Marks the left eighth of the grid as occluded in the first picture, so the masks are not
    // zero everywhere.
    flow.occluded_a(cv::Rect(0, 0, grid.width / 8, grid.height)).setTo(1.0f);
    return flow;
}

void run(cv::Size size, int threads) {
    // A negative count puts OpenCV back to its default number of threads.
    cv::setNumThreads(threads);
    const cv::Mat a = textured(size, 1), b = textured(size, 2);
    // Chroma as the engine holds it: both planes interleaved, at half size.
    cv::Mat uv_a, uv_b;
    const cv::Size half(size.width / 2, size.height / 2);
    cv::merge(std::vector<cv::Mat>{textured(half, 3), textured(half, 4)}, uv_a);
    cv::merge(std::vector<cv::Mat>{textured(half, 5), textured(half, 6)}, uv_b);
    cv::Mat made_uv[] = {cv::Mat(half, CV_8UC1), cv::Mat(half, CV_8UC1)};
    FrameSynthesiser synthesiser;
    const PairFlow flow = smooth_flow(flow_grid_size(size));
    cv::Mat out(size, CV_8UC1);
    constexpr int FRAMES = 60;
    double sum = 0;
    std::clock_t prepare_cpu = 0, plane_cpu = 0, chroma_cpu = 0;
    const auto wall = std::chrono::steady_clock::now();
    for (int i = 0; i < FRAMES; ++i) {
        const std::clock_t start = std::clock();
        // The time runs from 1/61 to 60/61, so it never falls on either source picture. This call
        // comes first because the plane calls receive neither flow nor time.
        synthesiser.prepare(flow, (i + 1.0) / (FRAMES + 1));
        const std::clock_t prepared = std::clock();
        synthesiser.plane(0, a, b, &out);
        const std::clock_t luma_done = std::clock();
        synthesiser.plane(1, uv_a, uv_b, made_uv);
        chroma_cpu += std::clock() - luma_done;
        plane_cpu += luma_done - prepared;
        prepare_cpu += prepared - start;
        // Summing happens after the last clock reading of the round, so it counts in the wall time
        // but not in the three CPU figures.
        sum += cv::sum(out)[0] + cv::sum(made_uv[0])[0] + cv::sum(made_uv[1])[0];
    }
    // std::clock counts the processor time of the whole process, so work spread over several
    // threads adds up here, while the wall time shows what the spreading gains.
    const auto ms = [](std::clock_t ticks) { return 1000.0 * ticks / CLOCKS_PER_SEC / FRAMES; };
    const double wall_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall).count() /
        FRAMES;
    std::printf(
        "%5dx%-5d %s: CPU per frame %5.2f ms grid + %5.2f ms luma + %5.2f ms chroma, wall "
        "%5.2f ms (checksum %.0f)\n",
        size.width, size.height, threads == 1 ? "1 thread " : "all cores", ms(prepare_cpu),
        ms(plane_cpu), ms(chroma_cpu), wall_ms, sum);
}

}  // namespace

int main() {
    for (const cv::Size size : {cv::Size(1280, 720), cv::Size(1920, 1080), cv::Size(3840, 2160)}) {
        run(size, 1);
        run(size, -1);
    }
}
