// What the companion does for itself before serving: put its packaged encoder first on the
// search path and, on Windows, register itself to start at login.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "engine/sys/autostart.hpp"

namespace brindo {

inline constexpr const char* AUTOSTART_VALUE_NAME = "TalvoraBrindoCompanion";

// Whether this program is the packaged (installed) build rather than a development build.
bool is_packaged_build();

// The packaged program's support folder: "_internal" beside the executable.
std::filesystem::path package_support_dir(const std::filesystem::path& executable);

// The PATH the packaged program must run with: its encoder folder, the separator, then the old
// value ("" when unset). Absent when nothing changes: not packaged, or no encoder folder.
std::optional<std::string> packaged_search_path(bool packaged,
                                                const std::filesystem::path& support_dir,
                                                const char* old_path, char separator);

// Applies packaged_search_path to this process's environment.
void prepare_search_path();

// Whether the login start value must be written: it is absent, holds something other than
// text, or text that is not exactly `executable` (case-sensitive). A value that cannot be
// read is left alone.
bool autostart_needs_write(const os::StoredValue& stored, const std::string& executable);

// Registers the packaged program on Windows for login start; silent about any failure.
void _register_windows_autostart();

}  // namespace brindo
