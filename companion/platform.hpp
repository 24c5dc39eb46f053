// The few operating-system facilities the companion needs beyond the standard library.
// Windows code lives in platform_win.cpp; other systems get the stand-ins in platform_posix.cpp.
#pragma once

#include <filesystem>
#include <string>

namespace brindo::platform {

// Full path of the running executable, as the operating system reports it.
std::filesystem::path executable_path();

// Separator of entries in the PATH variable: ';' on Windows, ':' elsewhere.
char path_list_separator();

// What the current user's login start value holds.
struct StoredValue {
    enum Kind { absent, holds_text, not_text, unreadable } kind = absent;
    std::string text;
};

// Reads / writes the value `name` under the current user's Run key. Elsewhere the value is
// reported unreadable and writing does nothing.
StoredValue read_run_value(const std::string& name);
bool write_run_value(const std::string& name, const std::string& data);

// Stops a broken client connection from killing the process with SIGPIPE where that exists.
void ignore_broken_pipes();

}  // namespace brindo::platform
