/*
 * Walks a folder tree and recreates each entry under the destination; an error ends the walk and
 * leaves what was already copied in place.
 */
#include "installer/folder_copy.hpp"

namespace brindo {
namespace fs = std::filesystem;

void merge_copy_folder(const fs::path& source, const fs::path& destination) {
    if (!fs::is_directory(source)) {
        throw fs::filesystem_error("cannot copy the folder", source,
                                   std::make_error_code(std::errc::no_such_file_or_directory));
    }
    fs::create_directories(destination);
    for (auto it = fs::recursive_directory_iterator(
             source, fs::directory_options::follow_directory_symlink);
         it != fs::recursive_directory_iterator(); ++it) {
        // A folder is visited before its contents, so the target folder exists by the time a file
        // is copied: source/a/b.txt goes to destination/a/b.txt.
        const fs::path target = destination / it->path().lexically_relative(source);
        if (it->is_directory()) {
            fs::create_directories(target);
        } else {
            fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing);
            fs::last_write_time(target, fs::last_write_time(it->path()));
        }
    }
}

}  // namespace brindo
