// Zip archives made at test time with libzip, with entry names stored exactly as given.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace brindo::testkit {

struct ZipEntry {
    // `encrypted`: a file entry encrypted with AES-256 under the password "secret".
    enum Kind { file, directory, symlink, encrypted };
    std::string name;
    std::string data;  // a file's bytes, or a link's target text
    Kind kind = file;
};

void make_zip(const std::filesystem::path& archive, const std::vector<ZipEntry>& entries);

// Whether this libzip can write encrypted entries.
bool can_encrypt_entries();

// Damages an archive the way a bad download does: flips one byte in the middle of the stored
// data of the entry `name`, so that reading the entry fails its checksum.
void damage_entry_data(const std::filesystem::path& archive, const std::string& name);

// Rewrites the uncompressed size the archive states for the entry `name`, in its local header
// and its central directory record, leaving the data alone.
void set_stated_size(const std::filesystem::path& archive, const std::string& name,
                     std::uint32_t size);

// Reads a whole file as bytes.
std::string read_file(const std::filesystem::path& file);

// Writes bytes to a file, creating its folder.
void write_file(const std::filesystem::path& file, const std::string& bytes);

// Every regular file under `root` (symbolic links included), relative, in sorted order, with
// '/' separators; folders end with '/'.
std::vector<std::string> list_tree(const std::filesystem::path& root);

}  // namespace brindo::testkit
