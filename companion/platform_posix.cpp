/*
 * Gives the companion its system facilities where there is no Run key: the executable's path comes
 * from /proc, and the autostart calls only report failure.
 */
#include <csignal>
#include <system_error>

#include "companion/platform.hpp"

namespace brindo::platform {

std::filesystem::path executable_path() {
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    // An empty path means the link could not be read.
    return ec ? std::filesystem::path() : path;
}

char path_list_separator() {
    return ':';
}

StoredValue read_run_value(const std::string&) {
    return {StoredValue::unreadable, {}};
}

bool write_run_value(const std::string&, const std::string&) {
    return false;
}

void ignore_broken_pipes() {
    std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace brindo::platform
