// The uniform speed-up render: a stretch of a file played faster at one constant speed.
#pragma once

#include <string>
#include <vector>

#include "engine/base/json_text.hpp"
#include "engine/sys/process.hpp"

namespace brindo {

// Encoder arguments of render_speed_up. `speed` and `fps` are JSON numbers kept as received
// (4 is written "4", 4.0 "4.0"); a null or zero `fps` leaves the frame rate alone.
std::vector<std::string> speed_up_args(const std::string& video_path, double start, double duration,
                                       const Json& speed, const std::string& output_path,
                                       const Json& fps);

// Renders the stretch [start, start + duration) of `video_path` at `speed` into
// `output_path` as H.264 without audio and returns the encoder run. Throws ProcessError when
// the encoder fails.
ProcessResult render_speed_up(const std::string& video_path, double start, double duration,
                              const Json& speed, const std::string& output_path,
                              const Json& fps = nullptr);

}  // namespace brindo
