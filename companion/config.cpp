#include "companion/config.hpp"

#include "engine/base/json_read.hpp"
#include "engine/base/utf8.hpp"

#include "engine/sys/atomic_file.hpp"
#include "engine/sys/os.hpp"
#include "engine/sys/paths.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace brindo {
namespace fs = std::filesystem;

namespace {

// Reads, checks and returns the stored object; a usable file that is not an object throws.
Json load_object(const fs::path& path) {
    Json config = load_config(path);
    if (!config.is_object()) throw ConfigError("settings file does not hold a JSON object");
    return config;
}

void set_key(const fs::path& path, const char* key, const Json& value) {
    Json config = load_object(path);
    config[key] = value;
    save_config(config, path);
}

}  // namespace

Json load_config(const fs::path& path) {
    // A missing file, and one that is not a regular file of a sane size, read as a corrupt
    // file does: empty settings, replaced by the next save.
    const std::optional<std::string> read = read_settings_bytes(path);
    if (!read) return Json::object();
    const std::string& bytes = *read;
    if (!is_valid_utf8(bytes)) throw ConfigError("settings file is not UTF-8 text");
    try {
        return parse_json_limited(bytes);
    } catch (const Json::parse_error&) {
        return Json::object();
    }
}

void save_config(const Json& config, const fs::path& path) {
    const std::string text = to_json_indented(config);
    // What could not be read back is not written: every later read would take it for corrupt.
    if (text.size() > MAX_SETTINGS_BYTES) throw ConfigTooLargeError(text.size());
    const fs::path dir = path.parent_path();
    if (!dir.empty()) fs::create_directories(dir);
    write_file_atomically(path, text);
}

std::optional<Json> get_activation_code(const fs::path& path) {
    const Json config = load_object(path);
    const auto it = config.find("activationCode");
    if (it == config.end()) return std::nullopt;
    return *it;
}

void set_activation_code(const Json& activation_code, const fs::path& path) {
    set_key(path, "activationCode", activation_code);
}

Json get_language(const fs::path& path) {
    const Json config = load_object(path);
    const auto it = config.find("language");
    return it == config.end() ? Json("es") : *it;
}

void set_language(const Json& language, const fs::path& path) {
    set_key(path, "language", language);
}

}  // namespace brindo
