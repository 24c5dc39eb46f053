// The argument list that re-timing passes share.
#pragma once

#include <string>
#include <vector>

namespace brindo {

// The quality every render's H.264 is encoded at (the uniform speed-up keeps its own).
inline constexpr const char* RENDER_CRF = "16";

// The encoder settings every H.264 encode shares, in the order the commands give them:
// libx264, preset fast, constant-rate factor `crf`, yuv420p.
std::vector<std::string> x264_args(const char* crf = RENDER_CRF);

// Threads of the frame-by-frame engine's two children, for pictures of `picture_area` pixels
// on a machine of `cores` cores; 0 leaves the child its own choice. Each child holds a few
// pictures per thread, so its own choice (which grows with the cores) takes three times more
// memory at 4K than at 1080p: where that choice would pass the child's budget, its threads
// (and x264's lookahead) are cut to what fits.
struct PipeThreads {
    int decoder = 0;    // the decoding ffmpeg's "-threads", an input option
    int encoder = 0;    // x264's frame threads
    int lookahead = 0;  // x264's rc-lookahead, in frames
    bool operator==(const PipeThreads&) const = default;
};
PipeThreads pipe_threads(long long picture_area, unsigned cores);

// The encoder's part of `threads`: "-threads" and "-x264-params rc-lookahead=", each only
// where it is set.
std::vector<std::string> encoder_thread_args(const PipeThreads& threads);

// One encoder pass over a stretch of a file: input seeking to `start` for `duration`, the
// video filter, no audio, H.264 at constant-rate factor `crf` in yuv420p, and "+faststart"
// for a final file (pieces that are joined later don't need it).
std::vector<std::string> filtered_encode_args(const std::string& input, double start,
                                              double duration, const std::string& filter,
                                              const char* crf, bool faststart,
                                              const std::string& output);

// The same encoder run with its seek made on decoded frames: `args` hold "-ss" S "-t" D before
// "-i" (and perhaps a "-vf" filter); the result decodes the input from its start and keeps
// the frames stamped from S for D seconds with a trim filter ahead of any other, whose first
// frame then lies at 0. For inputs whose demuxer cannot seek near their start (see
// seek_needs_decoding).
std::vector<std::string> seek_by_decoding(const std::vector<std::string>& args);

}  // namespace brindo
