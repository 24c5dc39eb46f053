// Merging one folder tree into another, as an update of an installed program needs it.
#pragma once

#include <filesystem>

namespace brindo {

// Copies every folder and file under `source` into `destination`: missing folders are
// created, files of the same name are overwritten and take the source file's modification
// time, and files that only the destination has stay. Symbolic links in the source are
// copied as what they point to. Throws std::filesystem::filesystem_error on the first failure.
void merge_copy_folder(const std::filesystem::path& source,
                       const std::filesystem::path& destination);

}  // namespace brindo
