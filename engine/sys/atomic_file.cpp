#include "engine/sys/atomic_file.hpp"

#include <random>

namespace brindo {
namespace fs = std::filesystem;

void write_file_atomically(const fs::path& path, const std::string& bytes) {
    // Same folder, so the final rename never crosses file systems; a random part, so two
    // writers never share a temporary file.
    std::random_device rd;
    fs::path temp_name = path.filename();
    temp_name += std::string(".").append(std::to_string(rd())).append(".tmp");
    const fs::path temp = path.parent_path() / temp_name;
    _write_new_file(temp, bytes);
    try {
        _replace_file(temp, path);
    } catch (...) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw;
    }
}

}  // namespace brindo
