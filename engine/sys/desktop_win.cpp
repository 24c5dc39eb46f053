#ifdef _WIN32
#include <windows.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "engine/sys/desktop.hpp"
#include "engine/sys/paths.hpp"
#include "engine/sys/process.hpp"
#include "engine/sys/win_text.hpp"

namespace brindo::os {
namespace fs = std::filesystem;

namespace {

// Owner of every message box; never shown, so the boxes appear on their own.
HWND owner_window = nullptr;

// The boxes come to the front: the installer has no other window the user could bring up.
int show_box(const std::string& title, const std::string& text, UINT type) {
    return MessageBoxW(owner_window, widen(text).c_str(), widen(title).c_str(),
                       type | MB_SETFOREGROUND | MB_TOPMOST);
}

[[noreturn]] void throw_last_error(const std::string& what) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

}  // namespace

void create_owner_window() {
    owner_window = CreateWindowExW(WS_EX_TOOLWINDOW, L"STATIC", L"Talvora Brindo", WS_POPUP, 0, 0,
                                   0, 0, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
}

bool ask_ok_cancel(const std::string& title, const std::string& text) {
    return show_box(title, text, MB_OKCANCEL | MB_ICONQUESTION) == IDOK;
}

void show_error(const std::string& title, const std::string& text) {
    show_box(title, text, MB_OK | MB_ICONERROR);
}

void show_information(const std::string& title, const std::string& text) {
    show_box(title, text, MB_OK | MB_ICONINFORMATION);
}

void stop_programs(const std::vector<std::string>& command) {
    // run_process starts it without a console window and captures both streams.
    try {
        run_process(command);
    } catch (const std::exception&) {
    }
}

void start_detached(const fs::path& program, const fs::path& working_dir) {
    std::wstring command_line = L"\"" + program.wstring() + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // No inherited handles and its own folder as the current one, so the companion keeps
    // nothing of the installer's open, not even the folder the installer was started from.
    if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                        NO_CONSOLE_FLAGS | CREATE_NEW_PROCESS_GROUP, nullptr, working_dir.c_str(),
                        &si, &pi)) {
        throw_last_error(std::string("cannot start ").append(path_to_utf8(program)));
    }
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}

}  // namespace brindo::os
#endif
