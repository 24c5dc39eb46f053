// The argument list that re-timing passes share.
#pragma once

#include <string>
#include <vector>

namespace brindo {

// One encoder pass over a stretch of a file: input seeking to `start` for `duration`, the
// video filter, no audio, H.264 at constant-rate factor `crf` in yuv420p, and "+faststart"
// for a final file (pieces that are joined later don't need it).
std::vector<std::string> filtered_encode_args(const std::string& input, double start,
                                              double duration, const std::string& filter,
                                              const char* crf, bool faststart,
                                              const std::string& output);

}  // namespace brindo
