// Zip archives made at test time with libzip, with entry names stored exactly as given.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace brindo::testkit {

struct ZipEntry {
    enum Kind { file, directory, symlink };
    std::string name;
    std::string data;  // a file's bytes, or a link's target text
    Kind kind = file;
};

void make_zip(const std::filesystem::path& archive, const std::vector<ZipEntry>& entries);

// Reads a whole file as bytes.
std::string read_file(const std::filesystem::path& file);

// Writes bytes to a file, creating its folder.
void write_file(const std::filesystem::path& file, const std::string& bytes);

// Every regular file under `root` (symbolic links included), relative, in sorted order, with
// '/' separators; folders end with '/'.
std::vector<std::string> list_tree(const std::filesystem::path& root);

}  // namespace brindo::testkit
