// Small facilities whose form differs between operating systems: where the program and the
// user's folders are, the environment, and text rules the C libraries spell differently.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace brindo::os {

// Full path of the running executable, as the operating system reports it (empty if unknown).
std::filesystem::path executable_path();

// The folder an environment variable names, or nothing when it is unset or empty.
std::optional<std::filesystem::path> env_folder(const char* name);

// The user's home folder: HOME (Windows: USERPROFILE, then HOMEDRIVE + HOMEPATH), or on
// POSIX the account's entry when HOME is unset.
std::optional<std::filesystem::path> home_folder();

// Sets a variable of this process's environment (UTF-8).
void set_environment(const char* name, const std::string& value);

// Separator of entries in the PATH variable: ';' on Windows, ':' elsewhere.
char path_list_separator();

// ASCII case-insensitive equality, as HTTP header names and host names compare.
bool iequals(std::string_view a, std::string_view b);

// An HTTP date ("Tue, 15 Dec 2026 08:45:57 GMT") for a moment.
std::string http_date(std::time_t moment);

// Raises the soft limit of open descriptors to the hard limit, where such limits exist: the
// common default of 1024 (256 on macOS) is soon reached by idle connections.
void raise_descriptor_limit();

// Keeps the C library's allocator to a few heaps for the whole process, where it keeps one per
// thread otherwise: a job's threads (flow, workers, decoders' readers) each free pictures of
// several megabytes into their own heap, which keeps them, and a 4K job held half a gigabyte
// that way. Call it first thing, before any thread starts.
void limit_allocator_heaps();

// Gives the memory the allocator holds free back to the system, where the allocator keeps it
// otherwise (glibc's heaps keep freed pages between chunks still in use). Windows' heaps give
// large blocks back by themselves.
void return_free_memory();

// Stops a broken client connection from killing the process with SIGPIPE where that exists.
void ignore_broken_pipes();

// Keeps a descriptor (a socket's native handle) out of every child process.
void keep_from_children(std::uintptr_t handle);

// Calls `stop` once, on a thread of its own, when the program is asked to end: Ctrl+C,
// SIGTERM or SIGHUP (Windows: Ctrl+C, console close, log-off and shut-down). Must be called
// before any other thread starts, so that every thread leaves those signals to this one.
void on_stop_request(void (*stop)());

}  // namespace brindo::os
