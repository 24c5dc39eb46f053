#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <strings.h>
#include <sys/resource.h>
#include <unistd.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <climits>
#include <csignal>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "engine/sys/os.hpp"

namespace brindo::os {
namespace fs = std::filesystem;

// Heaps the allocator may keep: two let threads allocate side by side now and then, as they
// do, without each keeping what it freed.
[[maybe_unused]] constexpr int ALLOCATOR_HEAPS = 2;

fs::path executable_path() {
    std::error_code ec;
    auto path = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : path;
}

std::optional<fs::path> env_folder(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    return fs::path(value);
}

std::optional<fs::path> home_folder() {
    if (auto home = env_folder("HOME")) return home;
    const passwd* entry = ::getpwuid(::getuid());
    if (entry && entry->pw_dir && *entry->pw_dir) return fs::path(entry->pw_dir);
    return std::nullopt;
}

void set_environment(const char* name, const std::string& value) {
    ::setenv(name, value.c_str(), 1);
}

char path_list_separator() {
    return ':';
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string http_date(std::time_t moment) {
    std::tm tm{};
    ::gmtime_r(&moment, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
#ifdef __APPLE__
    // macOS refuses more than OPEN_MAX per process whatever the hard limit says.
    if (limit.rlim_cur > OPEN_MAX) limit.rlim_cur = OPEN_MAX;
#endif
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

void limit_allocator_heaps() {
#if defined(__GLIBC__)
    ::mallopt(M_ARENA_MAX, ALLOCATOR_HEAPS);
#endif
}

void return_free_memory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

void ignore_broken_pipes() {
    std::signal(SIGPIPE, SIG_IGN);
}

void keep_from_children(std::uintptr_t handle) {
    const int fd = static_cast<int>(handle);
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

void on_stop_request(void (*stop)()) {
    // The signals are blocked here and in every thread started later, and taken by one
    // waiting thread, where stopping may lock, join and remove files as ordinary code.
    sigset_t signals;
    sigemptyset(&signals);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&signals, sig);
    ::pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread([signals, stop] {
        int received = 0;
        while (::sigwait(&signals, &received) != 0) {
        }
        stop();
    }).detach();
}

}  // namespace brindo::os
