// The editor panel served by the program itself, so an editor can use it in a browser.
#pragma once

#include <optional>
#include <string>

#include "companion/http_message.hpp"

namespace brindo {

inline constexpr const char* PANEL_PAGE = "/panel/index.html";

// The answer for a GET of `path` when it is the panel's: "/" redirects to the panel's page
// (whose links are relative, as the plug-in needs them), "/panel/<name>" is one of the files
// built into the program. Absent for any other path: no listing, no other file, no walking
// out of the panel.
std::optional<HttpReply> panel_route(const std::string& path);

}  // namespace brindo
