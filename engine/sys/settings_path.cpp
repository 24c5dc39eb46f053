/*
 * Resolves the settings location once per process and turns the file there into JSON through a
 * chain of checks: file type, size, UTF-8, parse, then object shape. An unusable file, bad UTF-8
 * or a Json::exception all end in the same empty object, so a caller cannot tell a missing file
 * from a damaged one.
 */
#include "engine/sys/settings_path.hpp"

#include <cstdlib>
#include <fstream>
#include <system_error>

#include "engine/base/json_read.hpp"
#include "engine/base/utf8.hpp"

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
    // A function static is initialised once, even when several threads ask first at the same
    // moment.
    static const fs::path dir =
        config_dir_for(IS_MACOS, std::getenv("APPDATA"), os::home_folder().value_or(fs::path()));
    return dir;
}

const fs::path& CONFIG_PATH() {
    static const fs::path path = CONFIG_DIR() / "config.json";
    return path;
}

std::optional<std::string> read_settings_bytes(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    // The type is tested before the open, because opening a FIFO can already block.
    if (ec || !fs::is_regular_file(status)) return std::nullopt;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec || size > MAX_SETTINGS_BYTES) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // Read no further than the limit, whatever the file grew to since it was measured.
    std::string bytes(MAX_SETTINGS_BYTES + 1, '\0');
    // A full read of 1048577 bytes proves the file is over the 1048576 limit. A shorter file ends
    // with eof and fail set but not bad, so only bad() means a read error.
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (in.bad()) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > MAX_SETTINGS_BYTES) return std::nullopt;
    return bytes;
}

Json read_settings_snapshot(const fs::path& path) {
    const std::optional<std::string> bytes = read_settings_bytes(path);
    if (!bytes || !is_valid_utf8(*bytes)) return Json::object();
    try {
        Json settings = parse_json_limited(*bytes);
        return settings.is_object() ? settings : Json::object();
    } catch (const Json::exception&) {
        return Json::object();
    }
}

}  // namespace brindo
