// Pieces of the clip jobs' shared plumbing that tests reach directly.
#pragma once

#include <filesystem>
#include <string>

namespace brindo {

// Creates `dir` and reserves a new output file in it (see OutputReservation).
std::filesystem::path reserve_output_path(const std::filesystem::path& dir,
                                          const std::string& prefix, const std::string& base);

}  // namespace brindo
