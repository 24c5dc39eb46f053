// The clip's range read straight from the source, once, in place of the trimmed clip: the
// analysis gets the frames the trim would have held, and a tiny stand-in file keeps the trim's
// frame timing, so that what the encoder's filters would pick from the trimmed clip can be
// asked of it for next to nothing.
#pragma once

#include <string>
#include <vector>

#include "engine/analysis/analysis.hpp"
#include "engine/render/one_pass.hpp"
#include "engine/sys/job_context.hpp"
#include "engine/sys/job_progress.hpp"
#include "engine/sys/process.hpp"

namespace brindo {

// How the trim opens the range (the same seek, or the same decoded seek), for any other
// reader of the range.
RangeInput range_input(JobContext& job, const std::string& clip_path, double start_frame,
                       double end_frame, double fps);

// Decodes the range once: every third frame, brought to the analysis size by the decoder, goes
// to `sample` (frame numbers counted from the range's first frame, as in the trimmed clip), and
// `standin_path` receives the stand-in: the trim's frames and timestamps, each frame a 16x16
// picture carrying its own number (read back by read_frame_numbers). Frames read are reported
// to `progress` out of `expected_frames`. Returns the decoder's run; throws ProcessError when
// it fails.
ProcessResult read_range(JobContext& job, const RangeInput& input, const std::string& standin_path,
                         const SampleSink& sample, const WorkSink& progress,
                         double expected_frames);

}  // namespace brindo
