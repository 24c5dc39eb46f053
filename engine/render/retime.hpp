// Re-timing frame by frame: every output frame is made at the exact source moment it stands
// for, either a decoded source frame or one synthesised between its two neighbours along
// bidirectional dense optical flow, and the frames stream into one encoder pass.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/sys/job_context.hpp"

namespace brindo {

// Frames done out of frames to do; the total is 0 while it is not known yet.
using RetimeProgress = std::function<void(long long frames_done, long long frames_total)>;

struct RetimeSpec {
    std::string video_path;
    // Input seeking as the encoder does it: start and duration seconds, four decimals. Absent:
    // the whole file.
    std::optional<double> start{};
    std::optional<double> duration{};
    // Instead of the three above: the decoder's own arguments up to and including its input,
    // and a filter to put first (empty for none), as a reader of a clip's range opens it.
    std::vector<std::string> input_args{};
    std::string input_filter{};
    // Pixels of a source frame as its container says, when the caller knows them; otherwise
    // the file is opened to learn them before decoding starts.
    std::optional<long long> picture_area{};
    double fps = 0;         // source frame i stands at i / fps seconds
    double output_fps = 0;  // the encoder's frame rate
    // How many frames to write; absent: until the next frame's time passes the last source
    // frame.
    std::optional<long long> output_frames{};
    // Seconds from the first source frame shown by output frame k; never decreasing in k. It
    // is called from two threads (the flow is planned ahead of the frames), so it must not
    // change anything.
    std::function<double(long long)> source_time;
    RetimeProgress progress{};
};

struct RetimeStats {
    long long frames_written = 0;
    long long frames_synthesised = 0;  // made between two source frames
    long long source_frames = 0;       // decoded
    long long cut_pairs = 0;           // neighbours too different to blend
    // Where the time went, wall seconds summed over the workers that share both: measuring
    // flows and making the in-between frames.
    double flow_seconds = 0;
    double synthesis_seconds = 0;
};

// Decodes the stretch with one ffmpeg child, makes each output frame and encodes them with
// another (libx264, preset fast, crf 16, yuv420p, +faststart, no audio) into `out_path`.
// Each pair of neighbouring distinct source frames that an output frame falls between gets
// its flow once; a few workers measure flows and make in-between frames ahead of the encoder,
// and a few frames and flows are held at a time. Throws ProcessError when either child fails.
RetimeStats retime_frames(JobContext& job, const RetimeSpec& spec, const std::string& out_path);

// A whole clip at `factor` times its frame rate: every source frame kept and factor - 1
// frames synthesised between each neighbouring pair.
RetimeStats interpolate_clip(JobContext& job, const std::string& in_path,
                             const std::string& out_path, int factor,
                             const RetimeProgress& progress = {});

}  // namespace brindo
