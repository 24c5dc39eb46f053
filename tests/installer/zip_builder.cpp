/*
 * Builds zip archives with libzip and spoils them on purpose by editing their raw bytes. make_zip
 * writes and closes a sound archive; the spoiling functions then read that file back, find an
 * entry's headers by their signatures, change a few bytes and write the whole file again, so they
 * must run after make_zip. The file helpers work in binary mode, so bytes come back exactly as
 * written, and list_tree gives a sorted listing that a test can compare in one step.
 */
#include "tests/installer/zip_builder.hpp"

#include <zip.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace brindo::testkit {
namespace fs = std::filesystem;

namespace {

// In octal, 0120000 is the Unix file type of a symbolic link and 0777 its permissions.
constexpr zip_uint32_t UNIX_SYMLINK_MODE = 0120777;

void check(bool ok, zip_t* za, const std::string& what) {
    // The message comes from the error kept in za, so za must still be open here.
    if (!ok) throw std::runtime_error(what + ": " + zip_strerror(za));
}

}  // namespace

void make_zip(const fs::path& archive, const std::vector<ZipEntry>& entries) {
    int error = 0;
    // ZIP_TRUNCATE drops what an archive already at this path holds, so a test can make the same
    // file twice.
    zip_t* za = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!za) throw std::runtime_error("cannot create " + archive.string());
    for (const auto& entry : entries) {
        if (entry.kind == ZipEntry::directory) {
            check(zip_dir_add(za, entry.name.c_str(), ZIP_FL_ENC_UTF_8) >= 0, za, entry.name);
            continue;
        }
        // The buffers stay alive in `entries` until zip_close has written them.
        zip_source_t* source = zip_source_buffer(za, entry.data.data(), entry.data.size(), 0);
        check(source != nullptr, za, entry.name);
        const zip_int64_t index = zip_file_add(za, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
        // libzip takes over the source only when the add succeeds. After a failure it is still
        // ours to free, and that has to happen before check throws.
        if (index < 0) zip_source_free(source);
        check(index >= 0, za, entry.name);
        if (entry.kind == ZipEntry::encrypted) {
            check(zip_file_set_encryption(za, static_cast<zip_uint64_t>(index), ZIP_EM_AES_256,
                                          "secret") == 0,
                  za, entry.name);
        }
        if (entry.kind == ZipEntry::symlink) {
            // The Unix mode goes in the upper 16 bits of the external attributes, hence the shift,
            // and ZIP_OPSYS_UNIX tells a reader to take those bits as a mode.
            check(zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0,
                                                   ZIP_OPSYS_UNIX, UNIX_SYMLINK_MODE << 16) == 0,
                  za, entry.name);
        }
    }
    // A failed zip_close leaves za open, so check can still read the error from it.
    check(zip_close(za) == 0, za, "close");
}

bool can_encrypt_entries() {
    // The 1 asks about encrypting; 0 would ask about decrypting.
    return zip_encryption_method_supported(ZIP_EM_AES_256, 1) != 0;
}

namespace {

constexpr std::uint32_t LOCAL_HEADER = 0x04034b50;
constexpr std::uint32_t CENTRAL_RECORD = 0x02014b50;

// Works from the highest byte down: the bytes 34 12 give 0x12 and then 0x1234. The cast keeps
// bytes from 0x80 up from being sign-extended, and at() throws past the end.
std::uint32_t read_le(const std::string& bytes, std::size_t at, int width) {
    std::uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i)
        value = value << 8 | static_cast<unsigned char>(bytes.at(at + i));
    return value;
}

void write_le32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes.at(at + i) = static_cast<char>(value >> (8 * i) & 0xFF);
}

// Offsets of the local header and the central directory record of the entry `name`.
struct EntryOffsets {
    std::size_t local = std::string::npos;
    std::size_t central = std::string::npos;
};

// Tries every offset instead of walking from header to header. A match needs the signature, the
// name at its fixed place and an equal stored name length, so "a" is not taken for "a.txt". If
// several places match, the last one wins. Throws unless both records are found.
EntryOffsets find_entry(const std::string& bytes, const std::string& name) {
    EntryOffsets found;
    for (std::size_t at = 0; at + 46 <= bytes.size(); ++at) {
        const std::uint32_t signature = read_le(bytes, at, 4);
        if (signature == LOCAL_HEADER && bytes.compare(at + 30, name.size(), name) == 0 &&
            read_le(bytes, at + 26, 2) == name.size()) {
            found.local = at;
        } else if (signature == CENTRAL_RECORD && bytes.compare(at + 46, name.size(), name) == 0 &&
                   read_le(bytes, at + 28, 2) == name.size()) {
            found.central = at;
        }
    }
    if (found.local == std::string::npos || found.central == std::string::npos) {
        throw std::runtime_error("no entry " + name);
    }
    return found;
}

}  // namespace

void damage_entry_data(const fs::path& archive, const std::string& name) {
    std::string bytes = read_file(archive);
    const std::size_t local = find_entry(bytes, name).local;
    // The data follows 30 fixed bytes, the name and the extra field. Both lengths come from the
    // local header, because the extra field in the central record can have another length.
    const std::size_t data =
        local + 30 + read_le(bytes, local + 26, 2) + read_le(bytes, local + 28, 2);
    const std::uint32_t compressed = read_le(bytes, local + 18, 4);
    // With no data, the byte flipped below would belong to whatever follows the entry.
    if (compressed == 0) throw std::runtime_error("entry " + name + " has no data to damage");
    bytes.at(data + compressed / 2) ^= 0x5A;
    write_file(archive, bytes);
}

void set_stated_size(const fs::path& archive, const std::string& name, std::uint32_t size) {
    std::string bytes = read_file(archive);
    const EntryOffsets entry = find_entry(bytes, name);
    // Both copies get the same size, so the headers agree with each other and differ only from the
    // data.
    write_le32(bytes, entry.local + 22, size);
    write_le32(bytes, entry.central + 24, size);
    write_file(archive, bytes);
}

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::ostringstream bytes;
    // An empty file sets the fail bit of `bytes` here, yet str() still returns an empty string, so
    // that bit is not treated as an error.
    bytes << in.rdbuf();
    return bytes.str();
}

void write_file(const fs::path& file, const std::string& bytes) {
    if (file.has_parent_path()) fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::vector<std::string> list_tree(const fs::path& root) {
    std::vector<std::string> names;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        // Works on the path's text alone, so a symbolic link is listed under its own name and not
        // its target's.
        std::string name = item.path().lexically_relative(root).generic_string();
        // is_directory follows links, so the second test is what keeps a link to a folder from
        // getting a slash.
        if (item.is_directory() && !item.is_symlink()) name += '/';
        names.push_back(name);
    }
    // Directory iteration has no set order; sorting makes the listing comparable.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace brindo::testkit
