// Premiere Pro's per-user UXP registry file: a JSON object whose "plugins" array lists the
// installed plug-ins, each identified by its "pluginId".
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "engine/base/json_text.hpp"

namespace brindo {

// The registry a file's bytes hold, or an empty registry {"plugins": []} when there is no
// file (nothing) or it is not usable: not JSON, nested more than MAX_JSON_DEPTH levels, or
// not an object with a "plugins" array.
// Throws std::runtime_error when the bytes are not UTF-8 text, since then the file may be
// another program's in an unknown form and must not be replaced silently.
Json read_registry(const std::optional<std::string>& bytes);

// `registry` without any entry whose "pluginId" equals the entry's, with `entry` appended
// last; other members and entries keep their order. Throws std::runtime_error when an entry
// of "plugins" is not an object.
Json registry_with_entry(Json registry, const Json& entry);

// The file form: UTF-8 on one line with ", " and ": " separators, every non-ASCII character
// as a \u escape, no trailing newline.
std::string registry_text(const Json& registry);

// Reads `registry_file` when it is a regular file, puts `entry` in it and writes it back,
// creating the folder when needed. The old file is replaced in one step, never rewritten in
// place: every plug-in the user has depends on it.
void register_plugin_in(const std::filesystem::path& registry_file, const Json& entry);

}  // namespace brindo
