// The uniform speed-up render: a stretch of a file played faster at one constant speed.
#pragma once

#include <string>
#include <vector>

#include "engine/base/json_text.hpp"
#include "engine/sys/process.hpp"

namespace brindo {

// The speeds a render accepts, from 20 times slower to 100 times faster. Outside them the
// encoder either writes a file without a single frame (zero or negative speeds) or runs for
// hours (tiny speeds).
inline constexpr double MIN_SPEED = 0.05;
inline constexpr double MAX_SPEED = 100.0;
inline constexpr const char* MSG_SPEED_OUT_OF_RANGE =
    "La velocidad tiene que estar entre 0.05 y 100";

// Whether `speed` is finite and within MIN_SPEED..MAX_SPEED, both ends included.
bool is_playable_speed(double speed);

// Encoder arguments of render_speed_up. `speed` and `fps` are JSON numbers kept as received
// (4 is written "4", 4.0 "4.0"); a null or zero `fps` leaves the frame rate alone.
std::vector<std::string> speed_up_args(const std::string& video_path, double start, double duration,
                                       const Json& speed, const std::string& output_path,
                                       const Json& fps);

// Renders the stretch [start, start + duration) of `video_path` at `speed` into
// `output_path` as H.264 without audio and returns the encoder run. With `seek_decoded` the
// stretch is cut from decoded frames (seek_by_decoding) instead of by the demuxer's seek.
// Throws ProcessError when the encoder fails. The encoder's progress goes to `work` (0 to 1).
ProcessResult render_speed_up(JobContext& job, const std::string& video_path, double start,
                              double duration, const Json& speed, const std::string& output_path,
                              const Json& fps = nullptr, bool seek_decoded = false,
                              const WorkSink& work = {});

}  // namespace brindo
