/*
 * Answers operating-system questions on Windows: where the program and the user's folder are,
 * environment variables, text comparison, dates, handle inheritance and stop requests. Environment
 * names and values pass through widen to the wide-character calls, so the local code page doesn't
 * alter them. Duties that need no work here are empty functions, so callers can call them on
 * either system.
 */
#ifdef _WIN32
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/sys/os.hpp"
#include "engine/sys/win_text.hpp"

namespace brindo::os {
namespace fs = std::filesystem;

fs::path executable_path() {
    std::vector<wchar_t> buf(32768);
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    // A failed call returns n = 0, which gives an empty path.
    return fs::path(std::wstring(buf.data(), n));
}

std::optional<fs::path> env_folder(const char* name) {
    const wchar_t* value = _wgetenv(widen(name).c_str());
    // A variable set to nothing counts as unset, so home_folder moves on to its next choice.
    if (!value || !*value) return std::nullopt;
    return fs::path(value);
}

std::optional<fs::path> home_folder() {
    if (auto profile = env_folder("USERPROFILE")) return profile;
    auto drive = env_folder("HOMEDRIVE");
    auto path = env_folder("HOMEPATH");
    // The halves join as plain text: "C:" and "\Users\me" give "C:\Users\me".
    if (drive && path) return fs::path(drive->wstring() + path->wstring());
    return std::nullopt;
}

void set_environment(const char* name, const std::string& value) {
    _wputenv_s(widen(name).c_str(), widen(value).c_str());
}

char path_list_separator() {
    return ';';
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && _strnicmp(a.data(), b.data(), a.size()) == 0;
}

std::string http_date(std::time_t moment) {
    std::tm tm{};
    gmtime_s(&tm, &moment);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

void raise_descriptor_limit() {}

void limit_allocator_heaps() {}

void return_free_memory() {}

void ignore_broken_pipes() {}

void keep_from_children(std::uintptr_t handle) {
    SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0);
}

namespace {

void (*stop_requested)() = nullptr;

BOOL WINAPI console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            // Windows runs this on a thread of its own; the process ends inside stop().
            if (stop_requested) stop_requested();
            // TRUE ends the handler chain, so the default handler, which would end the process,
            // doesn't run.
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

void on_stop_request(void (*stop)()) {
    // Stored before the handler is registered, because an event can arrive on another thread at
    // once.
    stop_requested = stop;
    SetConsoleCtrlHandler(console_event, TRUE);
}

}  // namespace brindo::os
#endif
