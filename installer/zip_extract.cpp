#include "installer/zip_extract.hpp"

#include <zip.h>

#include <cctype>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/sys/paths.hpp"

namespace brindo {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t CHUNK_BYTES = 64 * 1024;

// Unix file-type bits as zip tools store them in the upper half of the external attributes.
constexpr zip_uint32_t UNIX_TYPE_MASK = 0170000;
constexpr zip_uint32_t UNIX_SYMLINK = 0120000;

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

#ifdef _WIN32
constexpr bool WINDOWS_NAMES = true;
#else
constexpr bool WINDOWS_NAMES = false;
#endif

// Windows refuses these characters in file names, and a ':' would even open a named stream.
std::string windows_safe_part(std::string part) {
    for (char& c : part) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || std::string_view(":<>|\"?*").find(c) != std::string_view::npos) c = '_';
    }
    while (!part.empty() && (part.back() == '.' || part.back() == ' '))
        part.pop_back();
    return part;
}

std::runtime_error archive_error(const fs::path& archive, const std::string& what) {
    return std::runtime_error(
        std::string("cannot extract ").append(path_to_utf8(archive)).append(": ").append(what));
}

// Read through the standard library so that any file name works on every system; the panel
// package is a few megabytes.
std::string read_whole_file(const fs::path& archive) {
    std::error_code ec;
    if (!fs::is_regular_file(archive, ec)) throw archive_error(archive, "no such file");
    std::ifstream in(archive, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (!in || in.bad()) throw archive_error(archive, "cannot read the file");
    return bytes.str();
}

struct ZipCloser {
    void operator()(zip_t* za) const { zip_discard(za); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// Opens archive bytes that must outlive the returned handle.
std::unique_ptr<zip_t, ZipCloser> open_archive(const std::string& bytes, const fs::path& archive) {
    // libzip would open a zero-byte file as an archive without entries.
    if (bytes.empty()) throw archive_error(archive, "Not a zip archive");
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    std::unique_ptr<zip_t, ZipCloser> za;
    if (source) {
        za.reset(zip_open_from_source(source, ZIP_RDONLY, &error));
        if (!za) zip_source_free(source);
    }
    const std::string what = za ? "" : zip_error_strerror(&error);
    zip_error_fini(&error);
    if (!za) throw archive_error(archive, what);
    return za;
}

bool is_symlink_entry(zip_t* za, zip_uint64_t index) {
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0) return false;
    return opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & UNIX_TYPE_MASK) == UNIX_SYMLINK;
}

// The size the archive states for an entry's data, when it states one.
std::optional<zip_uint64_t> stated_size(zip_t* za, zip_uint64_t index) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) return std::nullopt;
    return st.size;
}

std::string entry_label(zip_t* za, zip_uint64_t index) {
    const char* name = zip_get_name(za, index, 0);
    return name ? std::string("entry '").append(name).append("'")
                : "entry " + std::to_string(index);
}

// Refuses, before anything is written, an archive whose entries or stated sizes pass the caps.
void check_stated_totals(zip_t* za, zip_int64_t count, const fs::path& archive,
                         const ExtractLimits& limits) {
    if (count < 0) throw archive_error(archive, zip_strerror(za));
    if (static_cast<std::uint64_t>(count) > limits.max_entries) {
        throw archive_error(archive, "more than " + std::to_string(limits.max_entries) +
                                         " entries (" + std::to_string(count) + ")");
    }
    std::uint64_t total = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto size = stated_size(za, static_cast<zip_uint64_t>(i));
        if (size && *size > limits.max_bytes - total) {
            throw archive_error(
                archive, "unpacks to more than " + std::to_string(limits.max_bytes) + " bytes");
        }
        if (size) total += *size;
    }
}

// Writes one entry's data to `target`, adding what it wrote to `unpacked`.
void write_entry(zip_t* za, zip_uint64_t index, const fs::path& target, const fs::path& archive,
                 const ExtractLimits& limits, std::uint64_t& unpacked) {
    std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(za, index, 0));
    // An encrypted entry fails here, for want of a password.
    if (!file) throw archive_error(archive, entry_label(za, index) + ": " + zip_strerror(za));
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) throw archive_error(archive, "cannot create " + path_to_utf8(target));
    std::vector<char> buf(CHUNK_BYTES);
    std::uint64_t entry_bytes = 0;
    for (;;) {
        // A damaged entry (bad data or checksum) shows up here as a failed read.
        const zip_int64_t n = zip_fread(file.get(), buf.data(), buf.size());
        if (n < 0) {
            throw archive_error(archive,
                                entry_label(za, index) + ": " + zip_file_strerror(file.get()));
        }
        if (n == 0) break;
        entry_bytes += static_cast<std::uint64_t>(n);
        unpacked += static_cast<std::uint64_t>(n);
        // The stated sizes were checked already; this catches data that holds more than
        // its entry says.
        if (unpacked > limits.max_bytes) {
            throw archive_error(
                archive, "unpacks to more than " + std::to_string(limits.max_bytes) + " bytes");
        }
        out.write(buf.data(), static_cast<std::streamsize>(n));
    }
    out.close();
    if (!out) throw archive_error(archive, "cannot write " + path_to_utf8(target));
    const auto stated = stated_size(za, index);
    if (stated && *stated != entry_bytes) {
        throw archive_error(archive, entry_label(za, index) + " holds " +
                                         std::to_string(entry_bytes) + " bytes, not " +
                                         std::to_string(*stated));
    }
}

// `folder` with `suffix` added to its name, in the same parent folder.
fs::path sibling(const fs::path& folder, std::string_view suffix) {
    fs::path name = folder.filename();
    name += path_from_utf8(std::string(suffix));
    return folder.parent_path() / name;
}

// The outermost folder of `folder`'s ancestry (itself included) that does not exist yet; empty
// when `folder` exists.
fs::path first_missing_folder(const fs::path& folder) {
    std::error_code ec;
    fs::path missing;
    for (fs::path p = folder; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
        missing = p;
        if (p == p.parent_path()) break;
    }
    return missing;
}

}  // namespace

std::optional<fs::path> safe_entry_path(std::string_view name) {
    if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) {
        name.remove_prefix(2);
    }
    fs::path result;
    std::size_t begin = 0;
    while (begin <= name.size()) {
        std::size_t end = begin;
        while (end < name.size() && !is_separator(name[end]))
            ++end;
        std::string part(name.substr(begin, end - begin));
        if (WINDOWS_NAMES) part = windows_safe_part(part);
        if (!part.empty() && part != "." && part != "..") result /= path_from_utf8(part);
        begin = end + 1;
    }
    if (result.empty()) return std::nullopt;
    return result;
}

std::string read_zip_archive(const fs::path& archive) {
    std::string bytes = read_whole_file(archive);
    open_archive(bytes, archive);
    return bytes;
}

void extract_zip_bytes(const std::string& bytes, const fs::path& archive, const fs::path& dest,
                       const ExtractLimits& limits) {
    const auto za = open_archive(bytes, archive);
    const zip_int64_t count = zip_get_num_entries(za.get(), 0);
    check_stated_totals(za.get(), count, archive, limits);
    std::uint64_t unpacked = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char* name = zip_get_name(za.get(), index, 0);
        if (!name) throw archive_error(archive, zip_strerror(za.get()));
        const std::string_view stored(name);
        const auto relative = safe_entry_path(stored);
        if (!relative) continue;
        const fs::path target = dest / *relative;
        const bool directory =
            !stored.empty() && is_separator(stored.back()) && !is_symlink_entry(za.get(), index);
        if (directory) {
            fs::create_directories(target);
            continue;
        }
        fs::create_directories(target.parent_path());
        // A link's stored text is written as an ordinary file: a link could point anywhere,
        // and a later entry written through it would land outside the folder.
        write_entry(za.get(), index, target, archive, limits, unpacked);
    }
}

void replace_folder_with_zip(const std::string& bytes, const fs::path& archive,
                             const fs::path& dest, const ExtractLimits& limits) {
    const fs::path staging = sibling(dest, ".installing");
    const fs::path previous = sibling(dest, ".previous");
    const fs::path created = first_missing_folder(dest.parent_path());
    std::error_code ignored;
    try {
        if (!dest.parent_path().empty()) fs::create_directories(dest.parent_path());
        // Left behind by an installation that was cut short.
        fs::remove_all(staging, ignored);
        fs::create_directory(staging);
        extract_zip_bytes(bytes, archive, staging, limits);

        fs::remove_all(previous, ignored);
        const bool had_old = fs::exists(fs::symlink_status(dest));
        if (had_old) fs::rename(dest, previous);
        try {
            fs::rename(staging, dest);
        } catch (...) {
            if (had_old) fs::rename(previous, dest, ignored);
            throw;
        }
    } catch (...) {
        fs::remove_all(staging, ignored);
        if (!created.empty()) fs::remove_all(created, ignored);
        throw;
    }
    // The new folder is in place; what is left of the old one is only clutter.
    fs::remove_all(previous, ignored);
}

void extract_zip(const fs::path& archive, const fs::path& dest) {
    extract_zip_bytes(read_zip_archive(archive), archive, dest);
}

}  // namespace brindo
