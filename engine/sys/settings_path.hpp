// Where the per-user settings file lives. The companion's settings store reads and writes it;
// the render layer only reads its choice of render engine, so the location sits down here
// where both can reach it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "engine/base/json_text.hpp"

namespace brindo {

// The settings folder for a platform: on macOS ~/Library/Application Support/VimbalAI,
// elsewhere $APPDATA (or the home folder when it is unset) joined with "VimbalAI".
std::filesystem::path config_dir_for(bool macos, const char* appdata,
                                     const std::filesystem::path& home);

// Fixed the first time they are asked for, from this process's environment.
const std::filesystem::path& CONFIG_DIR();
const std::filesystem::path& CONFIG_PATH();

// The settings file holds a language and a code: anything larger is not ours to read whole.
inline constexpr std::uintmax_t MAX_SETTINGS_BYTES = 1024 * 1024;

// The bytes of the settings file when it is a regular file of at most MAX_SETTINGS_BYTES;
// absent when it is missing, unreadable, larger, or not a regular file (a FIFO would block the
// reader for ever, a device would never end).
std::optional<std::string> read_settings_bytes(const std::filesystem::path& path);

// The settings as a job sees them for its whole run: the file's object, or an empty object
// when the file is absent, unusable or not an object.
Json read_settings_snapshot(const std::filesystem::path& path = CONFIG_PATH());

}  // namespace brindo
