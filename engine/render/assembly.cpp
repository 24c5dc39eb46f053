/*
 * Turns one source video and its speed ramps into a single output by cutting the source into
 * consecutive frame ranges, encoding each to its own file and joining the files without encoding
 * again. plan_segments makes the ordered passes, and outcomes, files and progress entries are
 * matched to them by index, so that order must not change in between. run_passes may encode out of
 * order on several threads; place_outputs then adds up the output positions in pass order. With
 * plan_only set, the same planning and placing run on computed durations and nothing is encoded or
 * joined.
 */
#include "engine/render/assembly.hpp"
#include "engine/render/assembly_internal.hpp"

#include "engine/render/encode_args.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "engine/analysis/analysis.hpp"
#include "engine/base/json_text.hpp"
#include "engine/base/steps.hpp"
#include "engine/render/region_render.hpp"
#include "engine/sys/job_context.hpp"
#include "engine/sys/job_progress.hpp"
#include "engine/sys/media_probe.hpp"
#include "engine/sys/process.hpp"
#include "engine/sys/temp_files.hpp"

namespace brindo {
namespace {
namespace fs = std::filesystem;

// Frame rates closer than this are the same rate: no "fps" filter is needed.
constexpr double SAME_RATE_TOLERANCE = 1e-06;

// A half-open range of source frames, as asked for and before overlaps are settled. `ramp` indexes
// the caller's ramps and stays -1 for a fast stretch.
struct Piece {
    long long start = 0;
    long long end = 0;
    SegmentKind kind = SegmentKind::ramp;
    int ramp = -1;
};

// A ramp frame costs about this many plain frames: flow, warping and the extra frames of
// slow motion.
constexpr double RAMP_FRAME_WEIGHT = 4.0;
// Piece files smaller than this are probed for a video stream before the join; any piece
// holding a frame of video is far larger than an encoder's empty file.
constexpr std::uintmax_t SMALL_PIECE_BYTES = 4096;

// The assembly's counted work: each pass's fraction, weighed by pass_weights, summed into
// the fraction of the whole that goes to `sink`.
class PassMeter {
  public:
    // `weights` is moved from first, so the size and the total are taken from weights_. weights_
    // must stay declared before done_, as members are initialised in declaration order.
    PassMeter(std::vector<double> weights, WorkSink sink)
        : weights_(std::move(weights)), done_(weights_.size(), 0.0), sink_(std::move(sink)) {
        for (const double w : weights_)
            total_ += w;
    }
    // Gives an empty sink when nobody listens or the total weight is zero, which also keeps the
    // division below from dividing by zero. The returned function holds `this`, so the meter must
    // outlive every pass that reports to it.
    WorkSink sink_for(std::size_t pass) {
        if (!sink_ || !(total_ > 0)) return {};
        return [this, pass](double fraction) {
            double sum = 0;
            {
                std::lock_guard guard(lock_);
                // A pass may report out of range or go backwards; its stored fraction stays within
                // 0 to 1 and never shrinks.
                done_[pass] = std::max(done_[pass], std::clamp(fraction, 0.0, 1.0));
                for (std::size_t i = 0; i < done_.size(); ++i)
                    sum += done_[i] * weights_[i];
            }
            // Example: a plain pass of 100 frames weighs 100 and a ramp of 50 frames weighs 200.
            // With the first done and the ramp half way, the whole is (100 + 100) / 300 = 0.67.
            // The call is made outside the lock, so passes on several threads can be inside the
            // sink at once.
            sink_(sum / total_);
        };
    }

  private:
    std::vector<double> weights_;
    std::vector<double> done_;
    WorkSink sink_;
    double total_ = 0;
    std::mutex lock_;
};

// Runs every pass, at most `parallel` at a time, starting them in order. After a failure no
// further pass starts; the passes already running finish, and the error of the earliest
// failed pass is rethrown on the calling thread under that pass's step name.
std::vector<PassOutcome> run_passes(JobContext& job, const std::vector<SegmentPass>& passes,
                                    int parallel,
                                    const std::function<PassOutcome(const SegmentPass&)>& run) {
    std::vector<PassOutcome> outcomes(passes.size());
    // One at a time, the step name can be open while the pass runs and an exception simply leaves
    // the loop, so no later pass starts.
    if (parallel <= 1 || passes.size() <= 1) {
        for (std::size_t i = 0; i < passes.size(); ++i) {
            StepScope step(job.steps(), "encode " + passes[i].file_name);
            outcomes[i] = run(passes[i]);
        }
        return outcomes;
    }

    // One slot for each pass: a thread writes only the slots of the indices it claimed, so neither
    // `outcomes` nor `errors` needs a lock.
    std::vector<std::exception_ptr> errors(passes.size());
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    // Helpers work for the caller's job: every pass runs its children in `job`, so a cancel
    // stops them too, and a cancelled job starts no further pass.
    auto worker = [&] {
        for (;;) {
            if (failed.load() || job.cancelled()) return;
            // The atomic counter hands out each index once and in order. The failure check comes
            // before the claim, so a claimed pass always runs.
            const std::size_t i = next.fetch_add(1);
            if (i >= passes.size()) return;
            try {
                outcomes[i] = run(passes[i]);
            } catch (...) {
                // An exception that left a thread's function would end the process, so it is kept
                // here and rethrown after the threads are joined.
                errors[i] = std::current_exception();
                failed.store(true);
            }
        }
    };
    // The calling thread works too, so one helper fewer is started: with `parallel` 4 and 3
    // passes, 2 helpers and the caller take one pass each.
    const std::size_t helpers = std::min<std::size_t>(parallel, passes.size()) - 1;
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < helpers; ++t)
        threads.emplace_back(worker);
    worker();
    // The joins come before the errors are read: they make the helpers' writes visible here and
    // end all use of the locals that `worker` captures by reference.
    for (auto& t : threads)
        t.join();

    // Scanned in pass order, so with several failures the one reported is the earliest in the
    // video, not the first to happen.
    for (std::size_t i = 0; i < passes.size(); ++i) {
        if (errors[i]) {
            StepScope step(job.steps(), "encode " + passes[i].file_name);
            std::rethrow_exception(errors[i]);
        }
    }
    return outcomes;
}

// The segments as their files came out. Every segment holds whole frames at the output rate,
// and the join places the next one where the last frame ends.
// A piece shorter than one output frame (a frame or two at a high speed) comes out of the
// encoder without any video stream; the join takes its streams from its first file and would
// fail, so such a piece is left out. It was less than a frame of output anyway.
bool holds_video(JobContext& job, const std::string& file) {
    std::error_code error;
    // The overload with an error code does not throw, so a missing file counts as holding no video
    // instead of stopping the render.
    const std::uintmax_t bytes = fs::file_size(file, error);
    if (error) return false;
    return bytes >= SMALL_PIECE_BYTES || probe_stream_starts(job, file).video.has_value();
}

// Prefers the frames counted in each file to the planned length, since the encoder can only write
// whole frames. `files`, `joined` and `outcomes` hold one entry for each pass, in the same order.
std::vector<JoinedSegment> measure_segments(JobContext& job, const std::vector<SegmentPass>& passes,
                                            const std::vector<PassOutcome>& outcomes,
                                            const std::vector<std::string>& files,
                                            const std::vector<bool>& joined, double fps,
                                            double out_rate, double segment_speed) {
    StepScope step(job.steps(), "measure segments");
    std::vector<JoinedSegment> segments;
    for (std::size_t i = 0; i < passes.size(); ++i) {
        const SegmentPass& pass = passes[i];
        // Example: 50 source frames at 30 fps and speed 4 compute to 0.417 s, but a file holding
        // 13 frames at an output rate of 30 lasts 13 / 30 = 0.433 s. If the file's facts can't be
        // read or show no frames, the computed length is used, got by placing this pass alone.
        const std::optional<VideoFacts> facts = read_video_facts(files[i]);
        // A piece the join leaves out takes no time in the output, and so gets no sound.
        const double seconds =
            !joined[i] ? 0.0
            : facts && facts->frames > 0
                ? static_cast<double>(facts->frames) / out_rate
                : place_outputs({pass}, {outcomes[i]}, fps, segment_speed).output_seconds;
        segments.push_back({.kind = pass.kind,
                            .start_frame = pass.start_frame,
                            .end_frame = pass.end_frame,
                            .speed = pass.kind == SegmentKind::fast ? segment_speed : 1.0,
                            .seconds = seconds,
                            .ramp = pass.ramp});
    }
    return segments;
}

}  // namespace

// Moves the ramp's times from the whole video to the pass. The offset comes from the pass's first
// frame and not from t0, because t0 was rounded to a frame and the start may have been pushed
// later by an overlap. Example: start frame 60 at 30 fps gives 2.0 s, so a t1 of 2.5 becomes 0.5.
// A ramp that crosses a cut may not interpolate, as frames would be blended across two shots.
RegionSpec ramp_region(const std::string& video_path, const SegmentPass& pass, const Ramp& ramp,
                       double fps, double slow_speed, double fast_speed) {
    const double offset = pass.start_frame / fps;
    return {.video_path = video_path,
            .start_frame = pass.start_frame,
            .end_frame = pass.end_frame,
            .fps = fps,
            .t1 = ramp.t1 - offset,
            .t2 = ramp.t2 - offset,
            .t3 = ramp.t3 - offset,
            .t4 = ramp.t4 - offset,
            .slow_speed = slow_speed,
            .fast_speed = fast_speed,
            .allow_interpolation = !ramp.crosses_cut,
            .curve = ramp.curve};
}

// Writes the list that ffmpeg's concat demuxer reads, one quoted path on each line in join order.
std::string concat_list_text(const std::vector<std::string>& paths) {
    std::string text;
    for (const std::string& path : paths) {
        text += "file '";
        for (char c : path) {
            // Nothing can be escaped inside single quotes there, so a quote in the path closes the
            // quoting, adds an escaped quote and opens it again.
            if (c == '\'') {
                text += "'\\''";
            } else {
                text += c;
            }
        }
        text += "'\n";
    }
    return text;
}

// Splits the video into passes that follow each other without overlap, filling the gaps between
// ramps and fast stretches with normal passes. With no ramps and no fast stretches, the whole
// video is one normal pass, or there are no passes if it has no frames.
std::vector<SegmentPass> plan_segments(long long total_frames, double fps,
                                       const std::vector<Ramp>& ramps,
                                       const std::vector<FrameRange>& fast_segments) {
    std::vector<Piece> pieces;
    for (std::size_t i = 0; i < ramps.size(); ++i) {
        // Times become the nearest frame: at 30 fps a t0 of 2.01 s is 60.3 and gives frame 60. A
        // ramp shorter than a frame still gets one, unless it starts at or past the end of the
        // video; then its range is empty and the loop below drops it.
        const auto start = std::max(0LL, static_cast<long long>(std::nearbyint(ramps[i].t0 * fps)));
        const auto end = std::min(
            total_frames,
            std::max(start + 1, static_cast<long long>(std::nearbyint(ramps[i].t5 * fps))));
        pieces.push_back(
            {.start = start, .end = end, .kind = SegmentKind::ramp, .ramp = static_cast<int>(i)});
    }
    for (const FrameRange& f : fast_segments) {
        pieces.push_back({.start = f.start, .end = f.end, .kind = SegmentKind::fast});
    }
    // Ramps were added first and the sort is stable, so a ramp that starts on the same frame as a
    // fast stretch comes first and keeps the frames they share.
    std::stable_sort(pieces.begin(), pieces.end(),
                     [](const Piece& a, const Piece& b) { return a.start < b.start; });

    std::vector<SegmentPass> passes;
    long long cursor = 0;
    for (std::size_t idx = 0; idx < pieces.size(); ++idx) {
        const Piece& piece = pieces[idx];
        // `cursor` is the first frame not yet given to a pass. After a piece 0 to 100, a piece 50
        // to 150 is cut to 100 to 150, and a piece 20 to 80 is skipped without moving the cursor.
        const long long start = std::max(piece.start, cursor);
        if (piece.end <= start) continue;
        // A gap and the piece after it share a number and differ by prefix, so file names stay
        // unique; a skipped piece leaves its number unused.
        const std::string number = std::to_string(idx);
        if (start > cursor) {
            passes.push_back({.kind = SegmentKind::normal,
                              .start_frame = cursor,
                              .end_frame = start,
                              .file_name = "normal_" + number + ".mp4"});
        }
        const bool is_ramp = piece.kind == SegmentKind::ramp;
        passes.push_back({.kind = piece.kind,
                          .start_frame = start,
                          .end_frame = piece.end,
                          .ramp = piece.ramp,
                          .file_name = (is_ramp ? "ramp_" : "fast_") + number + ".mp4"});
        cursor = piece.end;
    }
    if (cursor < total_frames) {
        passes.push_back({.kind = SegmentKind::normal,
                          .start_frame = cursor,
                          .end_frame = total_frames,
                          .file_name = "normal_last.mp4"});
    }
    return passes;
}

std::string segment_filter(double speed, double source_fps, double output_fps) {
    // At normal speed the timestamps stay as they are, and frames are resampled only if the two
    // rates differ.
    if (speed == 1.0) {
        return std::abs(output_fps - source_fps) < SAME_RATE_TOLERANCE
                   ? "null"
                   : "fps=" + format_double(output_fps);
    }
    // Timestamps are divided by the speed first: at speed 4 a frame at 2 s moves to 0.5 s. The fps
    // filter must come after, to pick frames from the squeezed timing at the output rate; before
    // it, the result would run at 4 times that rate.
    return "setpts=(1/" + format_double(speed) + ")*PTS,fps=" + format_double(output_fps);
}

// Encodes both normal and fast passes; only `speed` tells them apart. Start and duration are in
// source time, while progress is in output time: 120 frames at 30 fps are 4 s of source, and at
// speed 4 make 1 s of output.
void _render_normal_segment(JobContext& job, const std::string& video_path, long long start_frame,
                            long long end_frame, double source_fps, double output_fps,
                            const std::string& out_path, double speed, const WorkSink& work) {
    const double start = start_frame / source_fps;
    const double duration = (end_frame - start_frame) / source_fps;
    const std::string filter = segment_filter(speed, source_fps, output_fps);
    // The encoder's progress lines count as output seconds (and frames) of this segment.
    run_checked(
        job, filtered_encode_args(video_path, start, duration, filter, RENDER_CRF, false, out_path),
        {.progress = work,
         .progress_seconds = duration / speed,
         .progress_frames = duration / speed * output_fps});
}

// Weights count source frames, and only their ratios matter, since the meter divides by their sum.
std::vector<double> pass_weights(const std::vector<SegmentPass>& passes) {
    std::vector<double> weights;
    for (const SegmentPass& pass : passes) {
        const double frames = static_cast<double>(pass.end_frame - pass.start_frame);
        weights.push_back(pass.kind == SegmentKind::ramp ? frames * RAMP_FRAME_WEIGHT : frames);
    }
    return weights;
}

// Lays the passes end to end on the output's time axis. Example at 30 fps: 60 normal frames end at
// 2.0 s, a ramp of 3.5 s spans 2.0 to 5.5, and 120 fast frames at speed 4 span 5.5 to 6.5. Only
// ramps read their outcome, so the other entries may be default ones.
MultiRampResult place_outputs(const std::vector<SegmentPass>& passes,
                              const std::vector<PassOutcome>& outcomes, double fps,
                              double segment_speed) {
    MultiRampResult result;
    double output_cursor = 0.0;
    for (std::size_t i = 0; i < passes.size(); ++i) {
        const SegmentPass& pass = passes[i];
        const double frames = static_cast<double>(pass.end_frame - pass.start_frame);
        const double before = output_cursor;
        switch (pass.kind) {
            case SegmentKind::normal:
                output_cursor += frames / fps;
                break;
            case SegmentKind::ramp:
                output_cursor += outcomes[i].output_duration;
                // The four ramp lists grow together, so one index means the same ramp in all of
                // them. ramp_indices leads back to the caller's ramps, which is needed because a
                // ramp that was fully covered has no entry.
                result.ramp_spans.push_back({before, output_cursor});
                result.ramp_indices.push_back(pass.ramp);
                result.ramp_input_starts.push_back(static_cast<double>(pass.start_frame) / fps);
                result.ramp_vetoes.push_back(outcomes[i].veto);
                if (!outcomes[i].interpolated) result.any_sharp_fallback = true;
                break;
            case SegmentKind::fast:
                output_cursor += frames / fps / segment_speed;
                result.fast_spans.push_back({before, output_cursor});
                break;
        }
    }
    result.output_seconds = output_cursor;
    return result;
}

MultiRampResult render_multi_ramp(JobContext& job, const std::string& video_path,
                                  long long total_frames, double fps,
                                  const std::vector<Ramp>& ramps, double slow_speed,
                                  double fast_speed, const std::string& out_path,
                                  const MultiRampOptions& options) {
    // An output rate that is missing or zero means the source's own rate.
    const double out_rate = options.output_fps.value_or(0.0) != 0.0 ? *options.output_fps : fps;
    const double segment_speed = options.segment_fast_speed.value_or(fast_speed);
    const std::vector<SegmentPass> passes = plan_segments(
        total_frames, fps, ramps, options.fast_segments.value_or(std::vector<FrameRange>{}));

    if (options.plan_only) {
        // Normal and fast passes keep their default outcome, as their length follows from frame
        // count and speed alone.
        std::vector<PassOutcome> outcomes(passes.size());
        std::vector<RegionPlan> region_plans;
        for (std::size_t i = 0; i < passes.size(); ++i) {
            if (passes[i].kind != SegmentKind::ramp) continue;
            const RegionPlan region =
                plan_region(job,
                            ramp_region(video_path, passes[i], ramps[passes[i].ramp], fps,
                                        slow_speed, fast_speed),
                            options.engine.value_or(DEFAULT_RENDER_ENGINE));
            outcomes[i] = {.output_duration = region.output_duration,
                           .interpolated = region.interpolated,
                           .veto = region.veto};
            // Added in pass order, so region_plans lines up with ramp_spans and the other ramp
            // lists.
            region_plans.push_back(region);
        }
        MultiRampResult planned = place_outputs(passes, outcomes, fps, segment_speed);
        planned.region_plans = std::move(region_plans);
        // Without files the segments last what their frame counts and time maps compute.
        if (options.measure_segments) {
            for (std::size_t i = 0; i < passes.size(); ++i) {
                planned.segments.push_back(
                    {.kind = passes[i].kind,
                     .start_frame = passes[i].start_frame,
                     .end_frame = passes[i].end_frame,
                     .speed = passes[i].kind == SegmentKind::fast ? segment_speed : 1.0,
                     .seconds = place_outputs({passes[i]}, {outcomes[i]}, fps, segment_speed)
                                    .output_seconds});
            }
        }
        return planned;
    }

    const RenderEngine engine = options.engine.value_or(DEFAULT_RENDER_ENGINE);
    const TempFolder scratch(job, "vimbal_multi_");
    const auto file_of = [&](const SegmentPass& pass) {
        return (scratch.path() / pass.file_name).string();
    };
    // The sinks point into this meter. It lives to the end of the function, and run_passes joins
    // its threads before it returns or throws.
    PassMeter meter(pass_weights(passes), options.work);

    // Every pass reads the source and writes its own file, so the passes are independent;
    // only the output positions depend on their order, and those are summed afterwards.
    const auto run = [&](const SegmentPass& pass) -> PassOutcome {
        // The index comes from the element's address, so `run` must be given a reference into
        // `passes` itself; a copy would give a meaningless index.
        const auto index = static_cast<std::size_t>(&pass - passes.data());
        switch (pass.kind) {
            case SegmentKind::normal:
                _render_normal_segment(job, video_path, pass.start_frame, pass.end_frame, fps,
                                       out_rate, file_of(pass), 1.0, meter.sink_for(index));
                return {};
            case SegmentKind::fast:
                _render_normal_segment(job, video_path, pass.start_frame, pass.end_frame, fps,
                                       out_rate, file_of(pass), segment_speed,
                                       meter.sink_for(index));
                return {};
            case SegmentKind::ramp: {
                const RegionSpec region =
                    ramp_region(video_path, pass, ramps[pass.ramp], fps, slow_speed, fast_speed);
                const RegionRenderResult r =
                    render_region(job, region, plan_region(job, region, engine), file_of(pass),
                                  out_rate, {.engine = engine, .work = meter.sink_for(index)});
                return {.output_duration = r.output_duration,
                        .interpolated = r.interpolated,
                        .veto = r.veto};
            }
        }
        throw std::logic_error("unknown segment kind");
    };
    const std::vector<PassOutcome> outcomes =
        run_passes(job, passes, std::clamp(options.parallel_passes, 1, MAX_PARALLEL_PASSES), run);

    MultiRampResult result = place_outputs(passes, outcomes, fps, segment_speed);
    // `files` and `joined` keep an entry for every pass so that measuring can go by index, while
    // joined_files holds just the pieces with video, in output order.
    std::vector<std::string> files, joined_files;
    std::vector<bool> joined;
    for (const SegmentPass& pass : passes) {
        files.push_back(file_of(pass));
        joined.push_back(holds_video(job, files.back()));
        if (joined.back()) joined_files.push_back(files.back());
    }
    if (options.measure_segments) {
        result.segments =
            measure_segments(job, passes, outcomes, files, joined, fps, out_rate, segment_speed);
    }

    const fs::path list = scratch.path() / "list.txt";
    {
        // Binary mode keeps line ends as written on every platform. The flush brings out write
        // errors before the check, and the inner scope closes the file before ffmpeg opens it.
        std::ofstream out(list, std::ios::binary);
        out << concat_list_text(joined_files);
        if (!out.flush()) throw std::runtime_error("cannot write " + list.string());
    }
    // Runs once every piece is encoded and checked and just before the output is written; a
    // plan_only call returns earlier and never gets here.
    if (options.before_join) options.before_join();
    StepScope step(job.steps(), "join segments");
    // Stream copy joins the pieces as encoded, which relies on them having matching streams; all
    // were made for the same output rate. "-safe 0" lets the list name absolute paths, and
    // "+faststart" moves the index to the front of the file so playback can begin before it has
    // loaded fully.
    result.join_log =
        run_checked(job, {"ffmpeg", "-y", "-f", "concat", "-safe", "0", "-i", list.string(), "-c",
                          "copy", "-movflags", "+faststart", out_path})
            .err;
    return result;
}

}  // namespace brindo
