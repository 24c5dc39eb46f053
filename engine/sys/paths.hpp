// Paths travel as UTF-8 text (JSON bodies, encoder arguments); these convert without the
// local code page getting in the way on Windows.
#pragma once

#include <filesystem>
#include <string>

namespace brindo {

inline std::filesystem::path path_from_utf8(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string path_to_utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

}  // namespace brindo
