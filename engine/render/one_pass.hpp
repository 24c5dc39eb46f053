// A whole ramp job's output in one pass: one decoder reads the source range once, and every
// output frame goes into one encoder (normal stretches as their source frames, fast stretches
// as the frames the speed-up filters pick, ramps re-timed frame by frame). Which source frame
// each output frame shows is asked of the encoder's own filters, run on a stand-in of the
// range that carries every frame's number, so the output holds exactly the frames that the
// piece-by-piece assembly would have joined.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/render/assembly.hpp"
#include "engine/sys/job_context.hpp"
#include "engine/sys/job_progress.hpp"

namespace brindo {

// How a reader opens the range: the arguments up to and including the input (a seek, "-i",
// the file) and a filter every reader puts first (a decoded seek's trim), or empty.
struct RangeInput {
    std::vector<std::string> args;
    std::string filter;
    std::optional<long long> picture_area{};  // pixels of a frame as the container says
};

// The filter chain that turns each frame of a stream into the stand-in's 16x16 picture of
// its number (four base-16 digits as grey columns), and the stand-in's encoder arguments
// (lossless, so the numbers read back exactly; an MP4 like the trimmed clip, so its
// timestamps are the trimmed clip's), ending with `path`.
std::string frame_number_painter();
std::vector<std::string> standin_encode_args(const std::string& path);

// The frame numbers the stand-in's frames show after `filter`, reading the stand-in with the
// same seek a piece's encoder run makes (start and duration in seconds, four decimals).
std::vector<long long> read_frame_numbers(JobContext& job, const std::string& standin, double start,
                                          double duration, const std::string& filter);

// What one pass will write: the source frame each output frame shows (a fraction where it is
// made between two frames), and the result the assembly would report for the same plan,
// with `segments` measured in whole output frames.
struct OnePassPlan {
    MultiRampResult result;
    std::vector<double> positions;
};

// Plans the pass over the `total_frames` frames of the range whose stand-in is `standin`.
// `source` and `source_first_frame` locate the range in the source file, where the motion of
// each slow core is measured before it may be interpolated.
OnePassPlan plan_one_pass(JobContext& job, const std::string& standin, const std::string& source,
                          long long source_first_frame, long long total_frames, double fps,
                          const std::vector<Ramp>& ramps, double slow_speed, double fast_speed,
                          const MultiRampOptions& options);

// Writes the planned frames of the range opened by `input` into `out_path` (libx264, preset
// fast, crf 16, yuv420p, +faststart) at `output_fps`. Progress goes to `work`.
void render_one_pass(JobContext& job, const RangeInput& input, const OnePassPlan& plan, double fps,
                     double output_fps, const std::string& out_path, const WorkSink& work);

}  // namespace brindo
