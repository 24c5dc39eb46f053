/*
 * Creates temporary files and folders under random names and ties each to the lifetime of an
 * object. Both constructors check for a cancel, draw names until one is free, and only then
 * register the path with the job.
 */
#include "engine/sys/temp_files.hpp"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "engine/base/temp_names.hpp"
#include "engine/sys/paths.hpp"

namespace brindo {
namespace fs = std::filesystem;

bool create_new_file(const fs::path& path) {
#ifdef _WIN32
    std::FILE* f = _wfopen(path.c_str(), L"wbx");
#else
    // With "x" the test for an existing file and the creation are one step, so two processes
    // cannot both get the name.
    std::FILE* f = std::fopen(path.c_str(), "wbxe");  // "e": not inherited by children
#endif
    if (f) {
        std::fclose(f);
        return true;
    }
    if (errno == EEXIST) return false;
    throw std::system_error(errno, std::generic_category(), "cannot create " + path_to_utf8(path));
}

TempFile::TempFile(JobContext& job, std::string_view suffix) {
    job.throw_if_cancelled();
    const fs::path dir = fs::temp_directory_path();
    do {
        path_ = dir / random_name(TEMP_NAME_PREFIX, suffix);
    } while (!create_new_file(path_));
    live_.emplace(job, LiveKind::temp_file, path_);
}

TempFile::~TempFile() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing. live_ is destroyed after this
    // body, so the path stays registered until removal was tried.
    fs::remove(path_, ignored);
}

std::string TempFile::text() const {
    return path_to_utf8(path_);
}

TempFolder::TempFolder(JobContext& job, std::string_view prefix) {
    job.throw_if_cancelled();
    const fs::path dir = fs::temp_directory_path();
    do {
        path_ = dir / random_name(prefix, "");
    } while (!fs::create_directory(path_));
    live_.emplace(job, LiveKind::temp_folder, path_);
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

}  // namespace brindo
