/*
 * Holds the POSIX steps of an atomic write: one function creates and flushes a new file, the other
 * renames a finished file over its target. The data has to be flushed before the rename, because
 * from then on readers find it under the final name. A failed create, write or rename leaves as
 * std::system_error.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "engine/sys/atomic_file.hpp"
#include "engine/sys/atomic_file_internal.hpp"

namespace brindo {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void throw_errno(int code, const std::string& what) {
    throw std::system_error(code, std::generic_category(), what);
}

}  // namespace

void write_new_file(const fs::path& path, const std::string& bytes) {
    // O_EXCL makes the open fail when the name exists, so the cleanup below concerns a file this
    // call created.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw_errno(errno, std::string("cannot create ").append(path.string()));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int code = errno;
            ::close(fd);
            ::unlink(path.c_str());
            throw_errno(code, std::string("cannot write ").append(path.string()));
        }
        // A write may take fewer bytes than asked: if 4 of 10 are taken, the next round starts at
        // offset 4.
        done += static_cast<std::size_t>(n);
    }
    const int synced = ::fsync(fd) == 0 ? 0 : errno;
    // The descriptor is closed even after a failed fsync; of two errors the first is reported.
    const int closed = ::close(fd) == 0 ? 0 : errno;
    if (synced || closed) {
        ::unlink(path.c_str());
        throw_errno(synced ? synced : closed, std::string("cannot write ").append(path.string()));
    }
}

void replace_file(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        throw_errno(errno, std::string("cannot replace ").append(to.string()));
    }
    // The new name must reach the disk too, or a power cut could bring back the old file.
    const fs::path dir = to.has_parent_path() ? to.parent_path() : fs::path(".");
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
}

}  // namespace brindo
