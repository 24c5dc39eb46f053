/*
 * Holds the Windows steps of an atomic write: one function creates and flushes a new file, the
 * other moves a finished file over its target. Both report failure as std::system_error in the
 * system category. The flush has to come before the move that makes the content visible.
 */
#ifdef _WIN32
#include <windows.h>

#include <algorithm>
#include <system_error>

#include "engine/sys/atomic_file.hpp"
#include "engine/sys/atomic_file_internal.hpp"
#include "engine/sys/paths.hpp"

namespace brindo {
namespace fs = std::filesystem;
namespace {

[[noreturn]] void throw_last_error(const std::string& what) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

struct Handle {
    HANDLE h = INVALID_HANDLE_VALUE;
    void close() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
    }
    ~Handle() { close(); }
};

}  // namespace

void write_new_file(const fs::path& path, const std::string& bytes) {
    Handle file;
    file.h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
    if (file.h == INVALID_HANDLE_VALUE) {
        throw_last_error(std::string("cannot create ").append(path_to_utf8(path)));
    }
    // The file was opened without sharing, so it must be closed before it can be deleted. Both
    // calls may change the thread's last error, hence the saved code.
    const auto fail = [&] {
        const DWORD code = GetLastError();
        file.close();
        DeleteFileW(path.c_str());
        SetLastError(code);
        throw_last_error(std::string("cannot write ").append(path_to_utf8(path)));
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        DWORD written = 0;
        // WriteFile takes a 32-bit count, so large content goes in pieces of at most 1 MiB: 2.5
        // MiB takes pieces of 1, 1 and 0.5.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 20));
        if (!WriteFile(file.h, bytes.data() + done, chunk, &written, nullptr)) fail();
        done += written;
    }
    if (!FlushFileBuffers(file.h)) fail();
}

void replace_file(const fs::path& from, const fs::path& to) {
    if (!MoveFileExW(from.c_str(), to.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        throw_last_error(std::string("cannot replace ").append(path_to_utf8(to)));
    }
}

}  // namespace brindo
#endif
