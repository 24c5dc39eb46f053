// The two steps of an atomic write whose form differs between operating systems.
#pragma once

#include <filesystem>
#include <string>

namespace brindo {

// Creates `path`, which must not exist yet, with `bytes`, and forces it to disk. A file it
// created but could not finish is removed again.
void write_new_file(const std::filesystem::path& path, const std::string& bytes);

// Puts `from` in the place of `to` in one step, replacing any file there.
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace brindo
