#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/sys/process_internal.hpp"

extern char** environ;

namespace brindo {

namespace {

constexpr int CHILD_NICENESS = 10;

struct Pipe {
    int fd[2] = {-1, -1};
    ~Pipe() {
        for (int f : fd) {
            if (f >= 0) ::close(f);
        }
    }
    void close_end(int k) {
        if (fd[k] >= 0) ::close(fd[k]);
        fd[k] = -1;
    }
};

// Reads both pipes until both reach end of file, so neither can fill up and block the child.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int open = 2;
    char buf[65536];
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            throw ProcessError(std::string("poll failed: ") + std::strerror(errno));
        }
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd < 0 || fds[k].revents == 0) continue;
            const ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[k]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                fds[k].fd = -1;
                --open;
            }
        }
    }
}

}  // namespace

ProcessResult spawn_and_wait(const std::vector<std::string>& args) {
    Pipe out_pipe, err_pipe;
    // Close-on-exec keeps these ends out of children that other threads start meanwhile;
    // otherwise their end of file would wait for those unrelated children.
    if (::pipe2(out_pipe.fd, O_CLOEXEC) != 0 || ::pipe2(err_pipe.fd, O_CLOEXEC) != 0) {
        throw ProcessError(std::string("pipe failed: ") + std::strerror(errno));
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe.fd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe.fd[1], 2);

    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        throw ProcessError("could not start " + args.front() + ": " + std::strerror(rc));
    }
    out_pipe.close_end(1);
    err_pipe.close_end(1);
    // Encoders would otherwise take every core from the service's answers and from the
    // editor itself; their threads inherit this lower priority when ffmpeg starts them.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), CHILD_NICENESS);

    ProcessResult result;
    try {
        drain(out_pipe.fd[0], err_pipe.fd[0], result.out, result.err);
    } catch (...) {
        int ignored = 0;
        ::waitpid(pid, &ignored, 0);
        throw;
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw ProcessError(std::string("waitpid: ") + std::strerror(errno));
    }
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace brindo
