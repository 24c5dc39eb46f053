#include "tests/installer/zip_builder.hpp"

#include <zip.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace brindo::testkit {
namespace fs = std::filesystem;

namespace {

constexpr zip_uint32_t UNIX_SYMLINK_MODE = 0120777;

void check(bool ok, zip_t* za, const std::string& what) {
    if (!ok) throw std::runtime_error(what + ": " + zip_strerror(za));
}

}  // namespace

void make_zip(const fs::path& archive, const std::vector<ZipEntry>& entries) {
    int error = 0;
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
        if (index < 0) zip_source_free(source);
        check(index >= 0, za, entry.name);
        if (entry.kind == ZipEntry::symlink) {
            check(zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0,
                                                   ZIP_OPSYS_UNIX, UNIX_SYMLINK_MODE << 16) == 0,
                  za, entry.name);
        }
    }
    check(zip_close(za) == 0, za, "close");
}

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::ostringstream bytes;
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
        std::string name = item.path().lexically_relative(root).generic_string();
        if (item.is_directory() && !item.is_symlink()) name += '/';
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace brindo::testkit
