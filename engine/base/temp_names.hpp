// Names for the companion's temporary files and folders. Every one starts with
// TEMP_NAME_PREFIX and carries a random part, so two jobs never pick the same name and what a
// job left behind can be told apart from the user's files.
#pragma once

#include <string>
#include <string_view>

namespace brindo {

inline constexpr std::string_view TEMP_NAME_PREFIX = "vimbal_";

// `prefix` + 16 random hexadecimal digits + `suffix`.
std::string random_name(std::string_view prefix, std::string_view suffix);

}  // namespace brindo
