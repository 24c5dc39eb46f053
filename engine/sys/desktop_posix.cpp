#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <system_error>

#include "engine/sys/desktop.hpp"

extern char** environ;

namespace brindo::os {
namespace fs = std::filesystem;

namespace {

void print_box(std::ostream& out, const std::string& title, const std::string& text) {
    out << title << "\n\n" << text << "\n" << std::flush;
}

bool is_yes(std::string answer) {
    while (!answer.empty() && std::isspace(static_cast<unsigned char>(answer.back()))) {
        answer.pop_back();
    }
    for (char& c : answer)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return answer == "s" || answer == "si" || answer == "y" || answer == "yes";
}

[[noreturn]] void throw_errno(int code, const std::string& what) {
    throw std::system_error(code, std::generic_category(), what);
}

// The starting process of a detached companion: a new session without a terminal, standard
// streams on /dev/null, so that it holds on to nothing of the installer's. Exits with 0 once
// the companion has started, or with the error number of the failed start.
[[noreturn]] void spawn_from_new_session(const fs::path& program, const fs::path& working_dir) {
    ::setsid();
    if (::chdir(working_dir.c_str()) != 0) ::_exit(errno);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string arg0 = program.string();
    char* argv[] = {arg0.data(), nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, arg0.c_str(), &actions, nullptr, argv, environ);
    ::_exit(rc);
}

}  // namespace

void create_owner_window() {}

bool ask_ok_cancel(const std::string& title, const std::string& text) {
    print_box(std::cout, title, text);
    std::cout << "\nContinuar? [s/N] " << std::flush;
    std::string answer;
    if (!std::getline(std::cin, answer)) answer.clear();
    return is_yes(answer);
}

void show_error(const std::string& title, const std::string& text) {
    print_box(std::cerr, title, text);
}

void show_information(const std::string& title, const std::string& text) {
    print_box(std::cout, title, text);
}

void stop_programs(const std::vector<std::string>&) {}

void start_detached(const fs::path& program, const fs::path& working_dir) {
    std::cout << std::flush;
    std::cerr << std::flush;
    // The intermediate child ends at once and is waited for here; the companion it starts is
    // then nobody's child but init's, so it neither lingers as a zombie nor dies with us.
    const pid_t child = ::fork();
    if (child < 0) throw_errno(errno, "fork");
    if (child == 0) spawn_from_new_session(program, working_dir);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) throw_errno(errno, "waitpid");
    }
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : ECHILD;
    if (code != 0) throw_errno(code, std::string("cannot start ").append(program.string()));
}

}  // namespace brindo::os
