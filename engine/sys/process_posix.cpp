#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "engine/sys/live_registry.hpp"
#include "engine/sys/process.hpp"
#include "engine/sys/process_internal.hpp"

extern char** environ;

namespace brindo {

void stop_child_now(std::intptr_t child) {
    // The child leads its own process group: stopping the group also stops anything it
    // started, which would otherwise keep the output pipes open.
    const auto pid = static_cast<pid_t>(child);
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

namespace {

constexpr int CHILD_NICENESS = 10;
constexpr int FIRST_INHERITABLE_FD = 3;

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

// posix_spawn's file actions and attributes, released however the start ends.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attrs;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attrs);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attrs);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Reads both pipes until both reach end of file, so neither can fill up and block the child,
// and asks the watch between reads whether the child must be stopped.
std::optional<StopReason> drain(int out_fd, int err_fd, std::string& out, std::string& err,
                                ChildWatch& watch) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int open = 2;
    char buf[65536];
    while (open > 0) {
        const int ready = ::poll(fds, 2, static_cast<int>(CHILD_WATCH_TICK.count()));
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw ProcessError(std::string("poll failed: ") + std::strerror(errno));
        }
        for (int k = 0; ready > 0 && k < 2; ++k) {
            if (fds[k].fd < 0 || fds[k].revents == 0) continue;
            const ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[k]->append(buf, static_cast<std::size_t>(n));
                watch.saw_output();
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                fds[k].fd = -1;
                --open;
            }
        }
        if (const auto reason = watch.check()) return reason;
    }
    return std::nullopt;
}

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw ProcessError(std::string("waitpid: ") + std::strerror(errno));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

ChildOutcome spawn_and_wait(const std::vector<std::string>& args, ChildWatch& watch) {
    Pipe out_pipe, err_pipe;
    // Close-on-exec keeps these ends out of children that other threads start meanwhile;
    // otherwise their end of file would wait for those unrelated children.
    if (::pipe2(out_pipe.fd, O_CLOEXEC) != 0 || ::pipe2(err_pipe.fd, O_CLOEXEC) != 0) {
        throw ProcessError(std::string("pipe failed: ") + std::strerror(errno));
    }

    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, out_pipe.fd[1], 1);
    posix_spawn_file_actions_adddup2(&setup.actions, err_pipe.fd[1], 2);
    // The child gets its three standard streams and nothing else: a descriptor some library
    // opened without close-on-exec (a listening socket, say) would otherwise outlive us in it.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, FIRST_INHERITABLE_FD);

    // A process group of its own lets a stop reach everything the child starts, and keeps the
    // terminal's Ctrl+C for the companion, which then stops its children itself. The signal
    // mask and ignored signals of the companion's threads are not passed on.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP})
        sigaddset(&defaults, sig);
    posix_spawnattr_setpgroup(&setup.attrs, 0);
    posix_spawnattr_setsigmask(&setup.attrs, &none);
    posix_spawnattr_setsigdefault(&setup.attrs, &defaults);
    posix_spawnattr_setflags(
        &setup.attrs, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    const int rc =
        ::posix_spawnp(&pid, argv[0], &setup.actions, &setup.attrs, argv.data(), environ);
    if (rc != 0) {
        throw ProcessError("could not start " + args.front() + ": " + std::strerror(rc));
    }
    out_pipe.close_end(1);
    err_pipe.close_end(1);
    // Encoders would otherwise take every core from the service's answers and from the
    // editor itself; their threads inherit this lower priority when ffmpeg starts them.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), CHILD_NICENESS);

    ChildOutcome outcome;
    std::optional<LiveEntry> live;
    try {
        live.emplace(LiveKind::child, std::filesystem::path(), static_cast<std::intptr_t>(pid));
        outcome.stopped =
            drain(out_pipe.fd[0], err_pipe.fd[0], outcome.result.out, outcome.result.err, watch);
    } catch (...) {
        stop_child_now(pid);
        live.reset();
        wait_for(pid);
        throw;
    }
    if (outcome.stopped) stop_child_now(pid);
    // Unregistered before it is reaped, so a stop never reaches a reused process id.
    live.reset();
    outcome.result.exit_status = wait_for(pid);
    // A cancel that stopped the child directly reads as the cancel, not as its exit status.
    if (!outcome.stopped && work_must_stop()) outcome.stopped = StopReason::cancelled;
    return outcome;
}

}  // namespace brindo
