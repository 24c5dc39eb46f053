/*
 * Readies a packaged build for serving, while a development build leaves both PATH and the login
 * entry alone. The decisions are functions of their arguments, and thin wrappers feed them the
 * process's real state and apply the result.
 */
#include "companion/startup.hpp"

#include "engine/sys/os.hpp"

#include <cstdlib>

#ifdef _WIN32
#include <stdlib.h>
#endif

namespace brindo {
namespace fs = std::filesystem;

bool is_packaged_build() {
#ifdef BRINDO_PACKAGED
    return true;
#else
    return false;
#endif
}

fs::path package_support_dir(const fs::path& executable) {
    return executable.parent_path() / "_internal";
}

std::optional<std::string> packaged_search_path(bool packaged, const fs::path& support_dir,
                                                const char* old_path, char separator) {
    if (!packaged) return std::nullopt;
    const fs::path encoder_dir = support_dir / "bin";
    // Passing an error code makes a missing folder count as "no change" instead of throwing.
    std::error_code ec;
    if (!fs::is_directory(encoder_dir, ec)) return std::nullopt;
    // With support folder /app/_internal, ':' and old value /usr/bin this gives
    // /app/_internal/bin:/usr/bin, so the packaged encoder is found first.
    return encoder_dir.string() + separator + (old_path ? old_path : "");
}

void prepare_search_path() {
    const auto path =
        packaged_search_path(is_packaged_build(), package_support_dir(os::executable_path()),
                             std::getenv("PATH"), os::path_list_separator());
    if (!path) return;
    os::set_environment("PATH", *path);
}

bool autostart_needs_write(const os::StoredValue& stored, const std::string& executable) {
    switch (stored.kind) {
        case os::StoredValue::absent:
        case os::StoredValue::not_text:
            return true;
        case os::StoredValue::holds_text:
            return stored.text != executable;
        case os::StoredValue::unreadable:
            // Unreadable differs from absent: writing could replace an entry nobody has seen.
            return false;
    }
    return false;
}

void _register_windows_autostart() {
#ifdef _WIN32
    if (!is_packaged_build()) return;
    const std::string exe = os::executable_path().string();
    // After the program is moved, the stored path no longer matches, so this run rewrites it.
    if (autostart_needs_write(os::read_run_value(AUTOSTART_VALUE_NAME), exe)) {
        os::write_run_value(AUTOSTART_VALUE_NAME, exe);
    }
#endif
}

}  // namespace brindo
