#include "engine/sys/settings_path.hpp"

#include <cstdlib>

#include "engine/sys/os.hpp"
#include "engine/sys/paths.hpp"

namespace brindo {
namespace fs = std::filesystem;

namespace {

constexpr bool IS_MACOS =
#ifdef __APPLE__
    true;
#else
    false;
#endif

}  // namespace

fs::path config_dir_for(bool macos, const char* appdata, const fs::path& home) {
    if (macos) return home / "Library" / "Application Support" / "VimbalAI";
    return (appdata ? fs::path(appdata) : home) / "VimbalAI";
}

const fs::path& CONFIG_DIR() {
    static const fs::path dir =
        config_dir_for(IS_MACOS, std::getenv("APPDATA"), os::home_folder().value_or(fs::path()));
    return dir;
}

const fs::path& CONFIG_PATH() {
    static const fs::path path = CONFIG_DIR() / "config.json";
    return path;
}

}  // namespace brindo
