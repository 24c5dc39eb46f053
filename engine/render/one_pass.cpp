#include "engine/render/one_pass.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include "engine/base/json_text.hpp"
#include "engine/base/steps.hpp"
#include "engine/render/assembly_internal.hpp"
#include "engine/render/region_render.hpp"
#include "engine/render/region_render_internal.hpp"
#include "engine/render/retime.hpp"
#include "engine/render/retime_internal.hpp"
#include "engine/sys/process.hpp"

namespace brindo {
namespace {

// The stand-in's pictures: 16x16, four columns of 4 pixels, each a base-16 digit of the
// frame's number as the grey 16 * digit + 8, so a digit survives any rounding of a level.
constexpr int STANDIN_SIDE = 16;
// Four base-16 digits tell 65536 frames apart, numbers 0 to 65535.
constexpr int STANDIN_DIGITS = 4;
constexpr int STANDIN_DIGIT_WIDTH = STANDIN_SIDE / STANDIN_DIGITS;
// A full-size luma plane and two quarter-size chroma planes: 256 * 3 / 2 = 384 bytes.
constexpr int STANDIN_FRAME_BYTES = STANDIN_SIDE * STANDIN_SIDE * 3 / 2;  // yuv420p

// Passes planned at the same time: each is a few short encoder runs on the stand-in.
constexpr std::size_t PLAN_THREADS = 3;

}  // namespace

// The crop leaves the scaler few pixels to handle; their content doesn't matter, since geq paints
// over it from the frame counter N. The lowest digit is leftmost: frame 300 is 12 + 2 * 16 + 1 *
// 256, so its columns are grey 200, 40, 24 and 8.
std::string frame_number_painter() {
    return "crop=w='min(iw," + std::to_string(STANDIN_SIDE) + ")':h='min(ih," +
           std::to_string(STANDIN_SIDE) + ")':x=0:y=0,scale=" + std::to_string(STANDIN_SIDE) + ":" +
           std::to_string(STANDIN_SIDE) +
           ":flags=neighbor,format=yuv420p,geq=lum='16*mod(floor(N/pow(16,floor(X/" +
           std::to_string(STANDIN_DIGIT_WIDTH) + "))),16)+8':cb=128:cr=128";
}

std::vector<std::string> standin_encode_args(const std::string& path) {
    return {"-an", "-c:v", "libx264",  "-preset", "ultrafast",
            "-qp", "0",    "-pix_fmt", "yuv420p", path};
}

std::vector<long long> read_frame_numbers(JobContext& job, const std::string& standin, double start,
                                          double duration, const std::string& filter) {
    const ProcessResult r = run_checked(
        job, {"ffmpeg", "-v", "error", "-ss", format_seconds(start), "-t", format_seconds(duration),
              "-i", standin, "-vf", filter, "-an", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"});
    std::vector<long long> numbers;
    for (std::size_t at = 0; at + STANDIN_FRAME_BYTES <= r.out.size(); at += STANDIN_FRAME_BYTES) {
        long long number = 0;
        long long weight = 1;
        // Weights run 1, 16, 256, 4096, matching the painter's columns. The sample goes through
        // unsigned char because a plain char may be signed, which would make greys from 128 up
        // negative.
        for (int digit = 0; digit < STANDIN_DIGITS; ++digit, weight *= 16) {
            // The middle of the digit's column, on the middle row.
            const auto grey = static_cast<unsigned char>(
                r.out[at + STANDIN_SIDE * (STANDIN_SIDE / 2) + digit * STANDIN_DIGIT_WIDTH +
                      STANDIN_DIGIT_WIDTH / 2]);
            // A grey of 203 gives 12.19 and still reads as 12. The clamp catches a level of 0,
            // which would round to -1.
            number += std::clamp(static_cast<int>(std::lround((grey - 8) / 16.0)), 0, 15) * weight;
        }
        numbers.push_back(number);
    }
    return numbers;
}

OnePassPlan plan_one_pass(JobContext& job, const std::string& standin, const std::string& source,
                          long long source_first_frame, long long total_frames, double fps,
                          const std::vector<Ramp>& ramps, double slow_speed, double fast_speed,
                          const MultiRampOptions& options) {
    StepScope step(job.steps(), "plan one pass");
    // A missing rate and a rate of 0 both mean the source's own.
    const double out_rate = options.output_fps.value_or(0.0) != 0.0 ? *options.output_fps : fps;
    const double segment_speed = options.segment_fast_speed.value_or(fast_speed);
    const std::vector<SegmentPass> passes = plan_segments(
        total_frames, fps, ramps, options.fast_segments.value_or(std::vector<FrameRange>{}));

    // Each pass asks the stand-in on its own, so the passes are planned a few at a time.
    struct Planned {
        // Whole numbers, except in interpolated ramps, where a fraction lies between two source
        // frames.
        std::vector<double> shown;
        PassOutcome outcome;
        std::optional<RegionPlan> region;
    };
    const auto plan_pass = [&](const SegmentPass& pass) {
        Planned out;
        const double start = pass.start_frame / fps;
        const double duration = (pass.end_frame - pass.start_frame) / fps;
        if (pass.kind != SegmentKind::ramp) {
            const std::string filter = segment_filter(
                pass.kind == SegmentKind::normal ? 1.0 : segment_speed, fps, out_rate);
            for (const long long n : read_frame_numbers(job, standin, start, duration, filter))
                out.shown.push_back(static_cast<double>(n));
            return out;
        }
        // The motion that decides interpolation is measured on the source's own pictures;
        // the region's frames are read from the stand-in. The stand-in is asked both ways
        // while the motion is measured, since the questions take as long as the measurement
        // and only its verdict says which answer counts.
        RegionSpec region =
            ramp_region(source, pass, ramps[pass.ramp], fps, slow_speed, fast_speed);
        region.start_frame += source_first_frame;
        region.end_frame += source_first_frame;
        const RegionPlan timing = region_timing(region);
        // The tasks refer to locals of this call. Should plan_region throw, the futures'
        // destructors wait for the tasks, so those locals outlive them.
        auto as_shown = std::async(std::launch::async, [&] {
            return read_frame_numbers(job, standin, start, duration,
                                      retime_filter(timing.time_map, out_rate));
        });
        auto interpolated_count = std::async(std::launch::async, [&] {
            return count_interpolated_frames(job, standin, start, duration,
                                             timing.interpolation_rate,
                                             time_map_expr(timing.time_map), out_rate);
        });
        // Read without a change of timing, to learn which frame the seek really delivers first.
        auto first = std::async(std::launch::async, [&] {
            return read_frame_numbers(job, standin, start, duration, "null");
        });
        const RegionPlan planned = plan_region(job, region, RenderEngine::frames);
        out.outcome = {.output_duration = planned.output_duration,
                       .interpolated = planned.interpolated,
                       .veto = planned.veto};
        if (!planned.interpolated) {
            for (const long long n : as_shown.get())
                out.shown.push_back(static_cast<double>(n));
        } else {
            const long long count = interpolated_count.get();
            const std::vector<long long> numbers = first.get();
            if (numbers.empty()) throw ProcessError("no frames in the region of " + standin);
            const RegionClock clock =
                region_clock(planned.time_map, pass.end_frame - pass.start_frame, fps, count,
                             out_rate, region.t1, region.t4);
            // The clock counts seconds from the first delivered frame. If that is frame 120 and
            // the clock says 0.35 s at 30 fps, the position is 130.5, halfway between frames 130
            // and 131.
            for (long long k = 0; k < count; ++k)
                out.shown.push_back(static_cast<double>(numbers.front()) +
                                    clock_source_time(clock, k) * fps);
        }
        out.region = planned;
        return out;
    };
    // One slot per pass: threads write to different elements without a lock, and the order doesn't
    // depend on who finishes first.
    std::vector<Planned> planned(passes.size());
    std::vector<std::exception_ptr> errors(passes.size());
    std::atomic<std::size_t> next{0}, done{0};
    const auto worker = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < passes.size();) {
            // Leaves the remaining slots empty; the cancellation check after the joins throws
            // before they could be used.
            if (job.cancelled()) return;
            try {
                planned[i] = plan_pass(passes[i]);
            } catch (...) {
                // An exception leaving a helper thread would end the program. It is kept here, the
                // other passes go on, and the first in pass order is rethrown after the joins.
                errors[i] = std::current_exception();
            }
            report_work(options.work, static_cast<double>(++done),
                        static_cast<double>(passes.size()));
        }
    };
    {
        std::vector<std::thread> helpers;
        // Counts from 1 because the calling thread works too, so a single pass starts no helper.
        for (std::size_t t = 1; t < std::min(PLAN_THREADS, passes.size()); ++t)
            helpers.emplace_back(worker);
        worker();
        for (std::thread& t : helpers)
            t.join();
    }
    job.throw_if_cancelled();
    for (const std::exception_ptr& error : errors)
        if (error) std::rethrow_exception(error);

    std::vector<PassOutcome> outcomes;
    for (const Planned& p : planned)
        outcomes.push_back(p.outcome);
    OnePassPlan plan;
    plan.result = place_outputs(passes, outcomes, fps, segment_speed);
    for (std::size_t i = 0; i < passes.size(); ++i) {
        const SegmentPass& pass = passes[i];
        const std::vector<double>& shown = planned[i].shown;
        plan.positions.insert(plan.positions.end(), shown.begin(), shown.end());
        // Only ramps add an entry, so this list's indices don't match those of the segments.
        if (planned[i].region) plan.result.region_plans.push_back(*planned[i].region);
        // Length comes from the frames counted: 45 of them at 30 fps are 1.5 s.
        plan.result.segments.push_back(
            {.kind = pass.kind,
             .start_frame = pass.start_frame,
             .end_frame = pass.end_frame,
             .speed = pass.kind == SegmentKind::fast ? segment_speed : 1.0,
             .seconds = static_cast<double>(shown.size()) / out_rate,
             .ramp = pass.ramp});
    }
    return plan;
}

void render_one_pass(JobContext& job, const RangeInput& input, const OnePassPlan& plan, double fps,
                     double output_fps, const std::string& out_path, const WorkSink& work) {
    StepScope step(job.steps(), "render one pass");
    if (plan.positions.empty()) throw std::invalid_argument("a pass without frames");
    const std::vector<double>& positions = plan.positions;
    // The file's name is whatever follows "-i"; without one the path is left empty.
    const auto in = std::find(input.args.begin(), input.args.end(), "-i");
    // A position becomes seconds of the range by its frame rate: 130.5 at 30 fps is 4.35 s. The
    // callbacks refer to `plan` and `work` without copying them, so they hold only during this
    // call.
    retime_frames(
        job,
        {.video_path = in != input.args.end() && in + 1 != input.args.end() ? *(in + 1) : "",
         .input_args = input.args,
         .input_filter = input.filter,
         .picture_area = input.picture_area,
         .fps = fps,
         .output_fps = output_fps,
         .output_frames = static_cast<long long>(positions.size()),
         .source_time = [&positions, fps](long long k) { return positions[k] / fps; },
         .progress =
             [&work](long long done, long long total) {
                 if (work && total > 0) work(static_cast<double>(done) / total);
             }},
        out_path);
}

}  // namespace brindo
