// Writing a file so that a reader, or the file after a crash, sees either the old or the new
// content in full, never a mix.
#pragma once

#include <filesystem>
#include <string>

namespace brindo {

// Writes `bytes` to a fresh temporary file beside `path`, forces it to disk and puts it in
// place of `path`. The temporary file is removed when anything fails; the error propagates.
void write_file_atomically(const std::filesystem::path& path, const std::string& bytes);

// Puts the finished file `from` in the place of `to` in one step, replacing what is there: a
// reader sees the old file or the new one, never a mix. Both must lie on one file system.
void move_file_into_place(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace brindo
