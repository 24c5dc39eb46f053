#include "engine/sys/atomic_file.hpp"
#include "engine/sys/atomic_file_internal.hpp"

#include "engine/base/temp_names.hpp"
#include "engine/sys/paths.hpp"

namespace brindo {
namespace fs = std::filesystem;

void write_file_atomically(const fs::path& path, const std::string& bytes) {
    // Same folder, so the final rename never crosses file systems; a random part, so two
    // writers never share a temporary file.
    const fs::path temp = path.parent_path() /
                          path_from_utf8(random_name(path_to_utf8(path.filename()) + ".", ".tmp"));
    write_new_file(temp, bytes);
    try {
        replace_file(temp, path);
    } catch (...) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw;
    }
}

void move_file_into_place(const fs::path& from, const fs::path& to) {
    replace_file(from, to);
}

}  // namespace brindo
