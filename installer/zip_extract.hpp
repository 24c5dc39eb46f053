// Extraction of a zip archive into one folder, with every entry kept inside that folder
// whatever its stored name says.
#pragma once

#include <cstdint>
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

// What one archive may unpack at most: a zip of one megabyte can hold a gigabyte of zeros.
inline constexpr std::uint64_t MAX_UNPACKED_BYTES = std::uint64_t{2} << 30;  // 2 GiB
inline constexpr std::uint64_t MAX_ENTRIES = 100000;

struct ExtractLimits {
    std::uint64_t max_bytes = MAX_UNPACKED_BYTES;  // all entries' data together
    std::uint64_t max_entries = MAX_ENTRIES;
};

// Extracts archive bytes from read_zip_archive under the existing folder `dest`, as
// extract_zip does; `archive` names them in error messages. Every entry is read to its end,
// so that its checksum is checked, and must give the size the archive states for it. Throws
// std::runtime_error, before anything is written, when the archive has more entries than
// the limit or states more bytes in all, and while writing when the data turns out to hold
// more bytes than the limit.
void extract_zip_bytes(const std::string& bytes, const std::filesystem::path& archive,
                       const std::filesystem::path& dest, const ExtractLimits& limits = {});

// Puts the archive's contents in the place of the folder `dest` (which need not exist): the
// whole archive is extracted and checked in a new sibling folder first, and only then does
// that folder take the old one's place by renaming. When anything fails, `dest` is left as
// it was, the sibling is removed and the exception passed on.
void replace_folder_with_zip(const std::string& bytes, const std::filesystem::path& archive,
                             const std::filesystem::path& dest, const ExtractLimits& limits = {});

// Extracts every entry of the zip archive `archive` under the existing folder `dest`, keeping
// the archive's folder structure: directory entries become folders, symbolic-link entries
// become plain files holding the link text. Throws std::runtime_error naming the archive when
// it is missing, is not a zip archive or an entry cannot be read or written.
void extract_zip(const std::filesystem::path& archive, const std::filesystem::path& dest);

}  // namespace brindo
