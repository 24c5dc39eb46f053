// Extraction of a zip archive into one folder, with every entry kept inside that folder
// whatever its stored name says.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brindo {

// The relative path an entry name stands for: '/' and '\' both separate parts, a leading
// drive letter ("C:") and every empty, "." and ".." part are dropped. On Windows, characters
// that a file name cannot hold become '_' and trailing dots and spaces go. Nothing when no
// part is left.
std::optional<std::filesystem::path> safe_entry_path(std::string_view name);

// The bytes of the zip archive `archive`, checked to open as one. Throws std::runtime_error
// naming the archive when it is missing or is not a zip archive.
std::string read_zip_archive(const std::filesystem::path& archive);

// Extracts archive bytes from read_zip_archive under the existing folder `dest`, as
// extract_zip does; `archive` names them in error messages.
void extract_zip_bytes(const std::string& bytes, const std::filesystem::path& archive,
                       const std::filesystem::path& dest);

// Extracts every entry of the zip archive `archive` under the existing folder `dest`, keeping
// the archive's folder structure: directory entries become folders, symbolic-link entries
// become plain files holding the link text. Throws std::runtime_error naming the archive when
// it is missing, is not a zip archive or an entry cannot be read or written.
void extract_zip(const std::filesystem::path& archive, const std::filesystem::path& dest);

}  // namespace brindo
