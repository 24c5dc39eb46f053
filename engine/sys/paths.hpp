// Paths travel as UTF-8 text (JSON bodies, encoder arguments); these convert without the
// local code page getting in the way on Windows.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace brindo {

inline std::filesystem::path path_from_utf8(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

inline std::string path_to_utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// The user's home folder (the profile folder on Windows), when the environment names one.
inline std::optional<std::filesystem::path> home_folder() {
#ifdef _WIN32
    const char* home = std::getenv("USERPROFILE");
#else
    const char* home = std::getenv("HOME");
#endif
    if (!home || !*home) return std::nullopt;
    return path_from_utf8(home);
}

}  // namespace brindo
