/*
 * Serves the panel's page and its files from the table built into the program, without touching
 * the disk. A request for the root is redirected to the page; a path under the panel prefix is
 * compared with the table's names, and a match is copied into the reply with a type chosen from
 * its extension. An absent result leaves the path to the caller.
 */
#include "companion/panel_route.hpp"

#include <string_view>

#include "companion/panel_files.hpp"

namespace brindo {
namespace {

constexpr std::string_view PANEL_PREFIX = "/panel/";

struct ContentType {
    std::string_view extension;
    const char* type;
};

constexpr ContentType CONTENT_TYPES[] = {
    {".html", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
};

// Suffixes are compared case-sensitively, and an unlisted one gets the generic binary type. The
// table's order does not matter: "x.json" does not end in ".js".
const char* content_type_of(std::string_view name) {
    for (const ContentType& c : CONTENT_TYPES) {
        if (name.ends_with(c.extension)) return c.type;
    }
    return "application/octet-stream";
}

}  // namespace

std::optional<HttpReply> panel_route(const std::string& path) {
    // The page changes with every build of the program: a browser must never keep an old one.
    if (path == "/") {
        return HttpReply{.status = 302,
                         .headers = {{"Location", PANEL_PAGE},
                                     {"Cache-Control", "no-store"},
                                     {"Content-Length", "0"}},
                         .body = "",
                         .file = std::nullopt};
    }
    if (!path.starts_with(PANEL_PREFIX)) return std::nullopt;
    const std::string_view name = std::string_view(path).substr(PANEL_PREFIX.size());
    for (const PanelFile& file : panel_files()) {
        // Only an exact name matches, so "../x" is just a name to compare, not a path to resolve.
        if (file.name != name) continue;
        return HttpReply{.status = 200,
                         .headers = {{"Content-Type", content_type_of(name)},
                                     {"Content-Length", std::to_string(file.bytes.size())},
                                     {"Cache-Control", "no-store"}},
                         .body = std::string(file.bytes),
                         .file = std::nullopt};
    }
    return std::nullopt;
}

}  // namespace brindo
