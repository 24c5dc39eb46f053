// The per-user settings file shared with the product's other editor plug-in: one JSON object
// with the interface language and the user's Turbo code, plus whatever that plug-in keeps.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "engine/base/json_text.hpp"
#include "engine/sys/settings_path.hpp"

namespace brindo {

// A settings file that can be read but is not usable: its top level is not a JSON object, or
// its bytes are not UTF-8. Reading or changing a key then fails instead of losing its content.
class ConfigError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Settings whose stored form would pass MAX_SETTINGS_BYTES: nothing is written.
class ConfigTooLargeError : public std::runtime_error {
  public:
    explicit ConfigTooLargeError(std::size_t bytes)
        : std::runtime_error("settings would take " + std::to_string(bytes) + " bytes") {}
};

// A missing, unreadable or unparsable file, and one that is not a regular file of at most
// MAX_SETTINGS_BYTES, reads as an empty object.
Json load_config(const std::filesystem::path& path = CONFIG_PATH());

// Writes the whole object in the file's indented ASCII form, through a temporary file in the
// same folder that then replaces the old one, so readers never see a half-written file.
void save_config(const Json& config, const std::filesystem::path& path = CONFIG_PATH());

std::optional<Json> get_activation_code(const std::filesystem::path& path = CONFIG_PATH());
void set_activation_code(const Json& activation_code,
                         const std::filesystem::path& path = CONFIG_PATH());
Json get_language(const std::filesystem::path& path = CONFIG_PATH());
void set_language(const Json& language, const std::filesystem::path& path = CONFIG_PATH());

}  // namespace brindo
