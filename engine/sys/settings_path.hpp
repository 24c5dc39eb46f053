// Where the per-user settings file lives. The companion's settings store reads and writes it;
// the render layer only reads its choice of render engine, so the location sits down here
// where both can reach it.
#pragma once

#include <filesystem>

namespace brindo {

// The settings folder for a platform: on macOS ~/Library/Application Support/VimbalAI,
// elsewhere $APPDATA (or the home folder when it is unset) joined with "VimbalAI".
std::filesystem::path config_dir_for(bool macos, const char* appdata,
                                     const std::filesystem::path& home);

// Fixed the first time they are asked for, from this process's environment.
const std::filesystem::path& CONFIG_DIR();
const std::filesystem::path& CONFIG_PATH();

}  // namespace brindo
