// Pieces of the clip jobs' shared plumbing that tests reach directly.
#pragma once

#include <filesystem>
#include <string>

namespace brindo {

// How many names reserve_output_path tries ("{stem}.mp4", "{stem}_2.mp4", ...) before it fails.
inline constexpr int MAX_OUTPUT_NAME_TRIES = 1000;

// Creates `dir` and reserves a new output file in it (see OutputReservation). Throws
// ApplyError when MAX_OUTPUT_NAME_TRIES names are all taken.
std::filesystem::path reserve_output_path(const std::filesystem::path& dir,
                                          const std::string& prefix, const std::string& base);

}  // namespace brindo
