/*
 * Plans and renders one region of a clip played at a varying speed. plan_region takes the timing
 * from region_timing, then decides whether in-between frames are made, decoding a few pictures
 * only when the cheaper checks leave the question open. render_region takes that plan as settled
 * and either places frames one by one through retime_frames or runs a single ffmpeg filter pass.
 * Both paths follow the plan's time map, and no state is kept between calls, so the plan and the
 * render must be given the same region.
 */
#include "engine/render/region_render.hpp"
#include "engine/render/region_render_internal.hpp"

#include "engine/render/encode_args.hpp"
#include "engine/render/motion_veto.hpp"
#include "engine/render/retime_internal.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#include <opencv2/videoio.hpp>
#include <thread>
#include <vector>

#include "engine/analysis/analysis.hpp"
#include "engine/base/json_text.hpp"
#include "engine/base/statistics.hpp"
#include "engine/base/steps.hpp"
#include "engine/sys/job_progress.hpp"
#include "engine/sys/process.hpp"

namespace brindo {
namespace {

// The minimum of 200 points governs regions up to 10 s; beyond that the density does, so 30 s gets
// 600 points.
constexpr int PROBE_POINTS_PER_SECOND = 20;
constexpr int MIN_PROBE_POINTS = 200;
// Keeps 1 / minimum speed finite, at most 20, before interpolation_factor clamps it.
constexpr double SPEED_FLOOR = 0.05;
// Compared strictly: a region whose slowest probed speed is exactly 0.95 gets no in-between
// frames.
constexpr double INTERPOLATION_THRESHOLD = 0.95;
// At 24 fps this is 9 whole frames, hence 8 pairs to take a median over.
constexpr double MIN_SLOW_WINDOW_SECONDS = 0.4;
// Stands in when the file reports a rate of 0, since seconds must still become frame numbers.
constexpr double FALLBACK_FPS = 24.0;
// Threads that measure the displacement's pairs at once, at most.
constexpr unsigned DISPLACEMENT_THREADS = 6;

// Dense Farneback flow settings for the displacement estimate: finer than the motion
// analysis's, since this one decides whether interpolation would deform the picture.
constexpr double DISPLACEMENT_FLOW_PYR_SCALE = 0.5;
constexpr int DISPLACEMENT_FLOW_LEVELS = 3;
constexpr int DISPLACEMENT_FLOW_WINSIZE = 25;
constexpr int DISPLACEMENT_FLOW_ITERATIONS = 3;
constexpr int DISPLACEMENT_FLOW_POLY_N = 5;
constexpr double DISPLACEMENT_FLOW_POLY_SIGMA = 1.2;
// A high percentile rather than a mean, so a moving subject counts even when most of the picture
// stands still.
constexpr double DISPLACEMENT_PERCENTILE = 90.0;

// Linear interpolation between order statistics.
double percentile(std::vector<float> values, double p) {
    // Needs at least one value, because size() - 1 is unsigned and would wrap on an empty vector.
    // The sort works on the function's own copy.
    std::sort(values.begin(), values.end());
    // With 5 values and p = 90, k is 3.6: the result lies 0.6 of the way from values[3] to
    // values[4]. A whole k makes lo and hi equal and adds nothing.
    const double k = (values.size() - 1) * p / 100.0;
    const std::size_t lo = static_cast<std::size_t>(std::floor(k));
    const std::size_t hi = static_cast<std::size_t>(std::ceil(k));
    return values[lo] + (values[hi] - static_cast<double>(values[lo])) * (k - lo);
}

}  // namespace

// How many frames the minterpolate command writes for this region. Where its stream ends
// depends on how the filters round the end of the input, so the count comes from the same
// filters with the in-between frames merely repeated (the cheap mode of the same filter),
// cut to a few pixels and thrown away. A crop passes each decoded picture on untouched, where
// scaling the whole picture down first would cost as much as decoding it.
long long count_interpolated_frames(JobContext& job, const std::string& video_path, double start_t,
                                    double duration_u, double interp_rate,
                                    const std::string& timemap, double out_rate) {
    // The inner quotes keep the commas of min() and of the time map from being read as the end of
    // a filter. The setpts and fps stages must match those of the real render, since the count
    // depends on them too.
    const std::string filter = "crop=w='min(iw,16)':h='min(ih,16)':x=0:y=0,minterpolate=fps=" +
                               format_double(interp_rate) + ":mi_mode=dup,setpts='(" + timemap +
                               ")/TB',fps=" + format_double(out_rate);
    const ProcessResult r = run_checked(
        job, {"ffmpeg", "-y", "-ss", format_seconds(start_t), "-t", format_seconds(duration_u),
              "-i", video_path, "-vf", filter, "-an", "-f", "null", "-"});
    // ffmpeg repeats its progress line as it works, so the last "frame=" holds the final total.
    const std::size_t at = r.err.rfind("frame=");
    if (at == std::string::npos) throw ProcessError("no frame count from ffmpeg: " + r.err);
    // Skips the 6 characters of "frame="; strtoll then passes over padding and stops at the next
    // non-digit, so "frame=  120 fps=" gives 120.
    return std::strtoll(r.err.c_str() + at + 6, nullptr, 10);
}

// The map yields seconds and setpts wants timebase units, hence the division by TB. The fps filter
// then evens out the spacing: at 0.5x, 30 fps frames land 1/15 s apart and each is repeated once
// to fill a 30 fps output.
std::string retime_filter(const TimeMap& map, double out_rate) {
    return "setpts='(" + time_map_expr(map) + ")/TB',fps=" + format_double(out_rate);
}

// The text and the duration come from one map, so they agree whatever number of breakpoints is
// asked for.
std::pair<std::string, double> _build_timemap_expr(const SpeedFn& speed, double duration_u,
                                                   int breakpoints) {
    const TimeMap map = build_time_map(speed, duration_u, breakpoints);
    return {time_map_expr(map), map.output_duration};
}

// Samples the speed function at evenly spaced moments and takes the lowest value, so it works for
// any curve shape without knowing its formula.
double probe_minimum_speed(const SpeedFn& speed, double duration_u) {
    const int points =
        std::max(MIN_PROBE_POINTS, static_cast<int>(duration_u * PROBE_POINTS_PER_SECOND));
    const std::vector<double> probed = speed(linspace(0.0, duration_u, points));
    return std::max(SPEED_FLOOR, *std::min_element(probed.begin(), probed.end()));
}

int interpolation_factor(double minimum_speed) {
    const int factor = static_cast<int>(std::ceil(1.0 / minimum_speed));
    return std::clamp(factor, 2, MAX_INTERP_FACTOR);
}

// t2 and t3 count from the region's start, while the returned start counts from the file's. With
// start_t 10, t2 1, t3 3 and a 2.5 s region, the window starts at 11 and lasts 1.5 s. A negative
// t2 is taken as the region's start.
std::pair<double, double> slow_window(double start_t, double t2, double t3, double duration_u) {
    // Measure where the picture plays slowest: the core, clipped to the region and never
    // shorter than a few frames.
    return {start_t + std::max(0.0, t2),
            std::max(MIN_SLOW_WINDOW_SECONDS, std::min(t3, duration_u) - std::max(0.0, t2))};
}

// Each pair of neighbouring pictures gives one high percentile of its flow, and the median over
// the pairs keeps a single odd pair, such as a cut, from deciding the result.
FrameDisplacement measure_frame_displacement(const std::string& video_path, double start_t,
                                             double duration_t, int max_samples) {
    // The FFmpeg backend reads every file the encoder can; the GStreamer fallback would only
    // add warnings on standard error for files neither can open.
    cv::VideoCapture capture(video_path, cv::CAP_FFMPEG);
    if (!capture.isOpened()) return {};
    double rate = capture.get(cv::CAP_PROP_FPS);
    if (rate == 0) rate = FALLBACK_FPS;
    double full_width = capture.get(cv::CAP_PROP_FRAME_WIDTH);
    // With this fallback the scaling at the end becomes 1, so the result stays in analysis pixels.
    if (full_width == 0) full_width = ANALYSIS_WIDTH;

    capture.set(cv::CAP_PROP_POS_FRAMES, std::max(0.0, std::trunc(start_t * rate)));
    // At least 2 frames, since a single one forms no pair; the default of 12 samples gives at most
    // 11 pairs.
    const int count = std::max(2, std::min(max_samples, static_cast<int>(duration_t * rate)));

    // The pictures are decoded first, then the flows of neighbouring pairs are measured at
    // the same time on threads of this call's own: each pair takes longer to measure than the
    // whole read, and the pairs do not depend on one another.
    std::vector<cv::Mat> greys;
    cv::Mat frame, small;
    for (int i = 0; i < count; ++i) {
        // A read that ends early is no error: the pairs gathered so far are used.
        if (!capture.read(frame) || frame.empty()) break;
        // The height follows the picture's proportions, so one width ratio scales motion in both
        // directions back to full size. The product is taken in long long to avoid overflow, and a
        // very flat picture keeps at least one row.
        const int height = std::max(
            1, static_cast<int>(static_cast<long long>(frame.rows) * ANALYSIS_WIDTH / frame.cols));
        cv::resize(frame, small, cv::Size(ANALYSIS_WIDTH, height), 0, 0, cv::INTER_LINEAR);
        // A fresh Mat for each picture: Mat copies share their pixels, so a reused buffer would
        // overwrite pictures already kept.
        cv::Mat grey;
        cv::cvtColor(small, grey, cv::COLOR_BGR2GRAY);
        greys.push_back(std::move(grey));
    }
    // The empty case is split off because size() - 1 would wrap to a huge count.
    const std::size_t pairs = greys.empty() ? 0 : greys.size() - 1;
    std::vector<double> p90s(pairs);
    // Each call takes every step-th pair: with 11 pairs and 4 threads, the call starting at 1
    // measures 1, 5 and 9. No lock is needed, as the pictures are only read, each p90s element has
    // one writer and the scratch Mats belong to the call.
    const auto measure_every = [&](std::size_t first, std::size_t step) {
        cv::Mat flow, magnitude;
        std::vector<cv::Mat> xy(2);
        for (std::size_t k = first; k < pairs; k += step) {
            cv::calcOpticalFlowFarneback(greys[k], greys[k + 1], flow, DISPLACEMENT_FLOW_PYR_SCALE,
                                         DISPLACEMENT_FLOW_LEVELS, DISPLACEMENT_FLOW_WINSIZE,
                                         DISPLACEMENT_FLOW_ITERATIONS, DISPLACEMENT_FLOW_POLY_N,
                                         DISPLACEMENT_FLOW_POLY_SIGMA, 0);
            cv::split(flow, xy);
            cv::magnitude(xy[0], xy[1], magnitude);
            std::vector<float> values(magnitude.begin<float>(), magnitude.end<float>());
            p90s[k] = percentile(std::move(values), DISPLACEMENT_PERCENTILE);
        }
    };
    // hardware_concurrency may return 0 when the number is unknown, which the clamp raises to 1.
    // There are never more threads than pairs, and none are counted when there are no pairs.
    const std::size_t threads = std::min<std::size_t>(
        pairs, std::clamp(std::thread::hardware_concurrency(), 1u, DISPLACEMENT_THREADS));
    {
        std::vector<std::thread> helpers;
        // Starts at 1 because the calling thread measures share 0 itself.
        for (std::size_t t = 1; t < threads; ++t)
            helpers.emplace_back(measure_every, t, threads);
        measure_every(0, std::max<std::size_t>(threads, 1));
        // Every helper must finish before p90s is read below, as they write into it by reference.
        for (std::thread& helper : helpers)
            helper.join();
    }
    capture.release();
    // Fewer than two pictures were decoded: the motion stays 0 but the width is still reported.
    if (p90s.empty()) return {.frame_width = full_width};
    // Flow was measured at ANALYSIS_WIDTH; a median of 2 pixels in a picture four times that wide
    // is 8 full-size pixels.
    return {.px = median(std::move(p90s)) * full_width / ANALYSIS_WIDTH, .frame_width = full_width};
}

double estimate_frame_displacement(const std::string& video_path, double start_t, double duration_t,
                                   int max_samples) {
    return measure_frame_displacement(video_path, start_t, duration_t, max_samples).px;
}

// Works from the numbers alone, without opening the file. The interpolation rate is filled in
// whatever the later verdict: 24 fps with a slowest speed of 0.4x gives 24 x 3 = 72.
RegionPlan region_timing(const RegionSpec& region) {
    const double duration_u = region.duration();
    RegionPlan plan;
    plan.speed = make_speed_fn(region.t1, region.t2, region.t3, region.t4, region.slow_speed,
                               region.fast_speed, region.curve);
    plan.time_map = build_time_map(plan.speed, duration_u);
    plan.output_duration = plan.time_map.output_duration;
    plan.minimum_speed = probe_minimum_speed(plan.speed, duration_u);
    plan.interpolation_rate = region.fps * interpolation_factor(plan.minimum_speed);
    return plan;
}

// The checks run from cheapest to dearest, and each refusal records its reason in veto. The plan
// becomes interpolated only after passing them all.
RegionPlan plan_region(JobContext& job, const RegionSpec& region, RenderEngine engine) {
    const double duration_u = region.duration();
    RegionPlan plan = region_timing(region);
    // Nothing plays slowly enough to need new frames, so veto stays none: nothing was refused.
    if (!(plan.minimum_speed < INTERPOLATION_THRESHOLD)) return plan;
    if (!region.allow_interpolation) {
        plan.veto = InterpolationVeto::not_allowed;
        return plan;
    }
    if (region.end_frame - region.start_frame < MIN_INTERPOLATION_FRAMES) {
        plan.veto = InterpolationVeto::too_few_frames;
        return plan;
    }
    const auto [window_start, window_length] =
        slow_window(region.start_frame / region.fps, region.t2, region.t3, duration_u);
    StepScope step(job.steps(), "estimate displacement");
    // The measurement is not given the job and cannot notice a cancellation itself, so it is
    // checked just before.
    job.throw_if_cancelled();
    const FrameDisplacement moved =
        measure_frame_displacement(region.video_path, window_start, window_length);
    if (!motion_allows_interpolation(engine, moved.px, moved.frame_width)) {
        plan.veto = InterpolationVeto::too_much_motion;
        return plan;
    }
    plan.interpolated = true;
    return plan;
}

// The plan's verdict is not judged again here, so options.engine should name the engine the plan
// was made for.
RegionRenderResult render_region(JobContext& job, const RegionSpec& region, const RegionPlan& plan,
                                 const std::string& out_path, std::optional<double> output_fps,
                                 const RegionRenderOptions& options) {
    const double fps = region.fps;
    const double out_rate = output_fps.value_or(0.0) != 0.0 ? *output_fps : fps;
    const double duration_u = region.duration();
    // Where the encoder seeks for the region's first frame; the frame-number reads (OpenCV)
    // keep the region's own start.
    const double seek_t = video_seek_seconds(region.start_frame / fps, fps, options.source_starts);
    const RenderEngine engine = options.engine.value_or(DEFAULT_RENDER_ENGINE);
    const std::string timemap = time_map_expr(plan.time_map);
    // The encoder's progress lines count as output seconds of this region.
    const WorkSink& sink = options.work;
    if (plan.interpolated && engine == RenderEngine::frames) {
        // The lambda ends the counting step's scope before the retiming step opens.
        const long long output_frames = [&] {
            StepScope step(job.steps(), "count region frames");
            return count_interpolated_frames(job, region.video_path, seek_t, duration_u,
                                             plan.interpolation_rate, timemap, out_rate);
        }();
        // The counted frames rarely fill the map's length exactly: 60 frames at 30 fps against a
        // map of 2.02 s leave 0.02 s, which the clock spreads out so that the next piece follows
        // without a jump.
        const RegionClock clock = region_clock(plan.time_map, region.end_frame - region.start_frame,
                                               fps, output_frames, out_rate, region.t1, region.t4);
        StepScope step(job.steps(), "retime region " + out_path);
        retime_frames(job,
                      {.video_path = region.video_path,
                       .start = seek_t,
                       // One frame more: the last output frames may fall between the region's
                       // last frame and the next piece's first one.
                       .duration = duration_u + 1.0 / fps,
                       .fps = fps,
                       .output_fps = out_rate,
                       .output_frames = output_frames,
                       .source_time = [&](long long k) { return clock_source_time(clock, k); },
                       .progress =
                           [&](long long done, long long total) {
                               // The sink takes a share from 0 to 1, while options.progress takes
                               // the raw counts; the check on total avoids dividing by zero.
                               if (sink && total > 0) sink(static_cast<double>(done) / total);
                               if (options.progress) options.progress(done, total);
                           }},
                      out_path);
        // The reported duration is the time map's, not the frame count divided by the rate, so it
        // matches what planning alone reports.
        return plan.result();
    }

    std::string filter;
    // minterpolate comes before setpts so that it sees the source's even timing; the time map then
    // spreads out the frames it made.
    if (plan.interpolated) {
        filter = "minterpolate=fps=" + format_double(plan.interpolation_rate) + ":mi_mode=mci,";
    }
    filter += retime_filter(plan.time_map, out_rate);

    StepScope step(job.steps(), "encode region " + out_path);
    // Progress is measured against output totals, not source ones: 1 s of source at a steady 0.5x
    // is 2 s, or 60 frames at 30 fps.
    run_checked(job,
                filtered_encode_args(region.video_path, seek_t, duration_u, filter, RENDER_CRF,
                                     true, out_path),
                {.progress = sink,
                 .progress_seconds = plan.output_duration,
                 .progress_frames = plan.output_duration * out_rate});
    return plan.result();
}

// Goes through the same plan_region as the render, so its report holds for a render given the same
// arguments and engine.
RegionRenderResult plan_variable_speed_region(JobContext& job, const std::string& video_path,
                                              long long region_start_frame,
                                              long long region_end_frame, double fps, double t1,
                                              double t2, double t3, double t4, double slow_speed,
                                              double fast_speed, bool allow_interpolation,
                                              std::string_view curve,
                                              std::optional<RenderEngine> engine) {
    // The values are matched to RegionSpec's members by position. The times and speeds are all
    // doubles, so swapping two of them would still compile.
    const RegionSpec region{
        video_path, region_start_frame,  region_end_frame,  fps, t1, t2, t3, t4, slow_speed,
        fast_speed, allow_interpolation, std::string(curve)};
    return plan_region(job, region, engine.value_or(DEFAULT_RENDER_ENGINE)).result();
}

RegionRenderResult render_variable_speed_region(JobContext& job, const std::string& video_path,
                                                long long region_start_frame,
                                                long long region_end_frame, double fps, double t1,
                                                double t2, double t3, double t4, double slow_speed,
                                                double fast_speed, const std::string& out_path,
                                                std::optional<double> output_fps,
                                                bool allow_interpolation, std::string_view curve,
                                                const RegionRenderOptions& options) {
    const RegionSpec region{
        video_path, region_start_frame,  region_end_frame,  fps, t1, t2, t3, t4, slow_speed,
        fast_speed, allow_interpolation, std::string(curve)};
    // An absent engine falls back to the same default here as in render_region, so the motion is
    // judged for the engine that renders.
    const RegionPlan plan =
        plan_region(job, region, options.engine.value_or(DEFAULT_RENDER_ENGINE));
    return render_region(job, region, plan, out_path, output_fps, options);
}

}  // namespace brindo
