/*
 * Puts one plug-in's entry into a JSON registry that other plug-ins share. register_plugin_in runs
 * the whole chain: read the bytes, parse them, replace the entry, turn the result into text and
 * write it atomically. The checks that throw all come before the write, so a registry refused by
 * them stays on disk as it was.
 */
#include "installer/plugin_registry.hpp"

#include <fstream>
#include <sstream>

#include "engine/base/json_read.hpp"
#include "engine/base/utf8.hpp"
#include "engine/sys/atomic_file.hpp"
#include "engine/sys/paths.hpp"

namespace brindo {
namespace fs = std::filesystem;

namespace {

Json empty_registry() {
    return Json{{"plugins", Json::array()}};
}

// The file's bytes; nothing when it is not a regular file or cannot be read.
std::optional<std::string> read_bytes(const fs::path& file) {
    std::error_code ec;
    // The error_code form reports a failed lookup as false instead of throwing, so it ends as "no
    // file".
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return bytes.str();
}

}  // namespace

Json read_registry(const std::optional<std::string>& bytes) {
    if (!bytes) return empty_registry();
    if (!is_valid_utf8(*bytes)) throw std::runtime_error("premierepro.json is not UTF-8 text");
    Json registry;
    try {
        // A file nested too deeply is as unusable as one that is not JSON.
        registry = parse_json_limited(*bytes);
    } catch (const Json::parse_error&) {
        return empty_registry();
    }
    const auto plugins = registry.is_object() ? registry.find("plugins") : registry.end();
    if (!registry.is_object() || plugins == registry.end() || !plugins->is_array()) {
        return empty_registry();
    }
    return registry;
}

Json registry_with_entry(Json registry, const Json& entry) {
    Json& plugins = registry["plugins"];
    Json kept = Json::array();
    for (const Json& item : plugins) {
        if (!item.is_object()) {
            throw std::runtime_error("premierepro.json lists a plug-in that is not a JSON object");
        }
        const auto id = item.find("pluginId");
        // Entries with the same id are all dropped, so duplicates shrink to the one appended
        // below. An entry without an id is kept.
        if (id == item.end() || *id != entry.at("pluginId")) kept.push_back(item);
    }
    kept.push_back(entry);
    // The list is replaced after the loop because the loop still refers to its items.
    plugins = std::move(kept);
    return registry;
}

std::string registry_text(const Json& registry) {
    return to_json_line(registry, true);
}

void register_plugin_in(const fs::path& registry_file, const Json& entry) {
    fs::create_directories(registry_file.parent_path());
    const Json registry = registry_with_entry(read_registry(read_bytes(registry_file)), entry);
    write_file_atomically(registry_file, registry_text(registry));
}

}  // namespace brindo
