#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/sys/job_context.hpp"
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
// How much lower than the children a thread that gives way to them runs.
constexpr int GIVE_WAY_NICENESS = 5;
constexpr int FIRST_INHERITABLE_FD = 3;
constexpr std::size_t READ_CHUNK = 1 << 20;
// Children stream whole pictures through these pipes (3 MB a frame at 1080p). With the
// default 64 KB pipe the two sides wake each other fifty times a frame, and an encoder fed
// that way ran at half its speed; the system's usual ceiling for an unprivileged pipe is 1 MB.
constexpr int PIPE_BYTES = 1 << 20;

void widen(int fd) {
#ifdef F_SETPIPE_SZ
    ::fcntl(fd, F_SETPIPE_SZ, PIPE_BYTES);  // a refusal keeps the default, which still works
#else
    (void)fd;
#endif
}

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

// Writing into a pipe whose reader has gone raises SIGPIPE, which would end the whole
// program; while a child is fed, the signal is blocked on this thread and a pending one is
// consumed, so a failed write is just EPIPE.
class SigpipeBlock {
  public:
    SigpipeBlock() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~SigpipeBlock() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        const timespec none{0, 0};
        while (sigtimedwait(&set, nullptr, &none) == SIGPIPE) {
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

  private:
    sigset_t old_;
};

// Feeds standard input and reads standard output and error in one poll loop until both
// outputs reach end of file, so no pipe can fill up and block the child; between reads the
// watch says whether the child must be stopped.
std::optional<StopReason> pump(int& in_fd, int out_fd, int err_fd, const ProcessStreams& streams,
                               ProcessResult& result, ChildWatch& watch) {
    pollfd fds[3] = {{in_fd, POLLOUT, 0}, {out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string_view pending;
    bool input_done = in_fd < 0;
    int open = 2;
    std::vector<char> buf(READ_CHUNK);
    while (open > 0 || !input_done) {
        if (input_done) fds[0].fd = -1;
        if (::poll(fds, 3, static_cast<int>(CHILD_WATCH_TICK.count())) < 0) {
            if (errno == EINTR) continue;
            throw ProcessError(std::string("poll failed: ") + std::strerror(errno));
        }
        if (fds[0].fd >= 0 && fds[0].revents != 0) {
            if (pending.empty()) pending = streams.input();
            if (pending.empty()) {
                input_done = true;
            } else {
                const ssize_t n = ::write(fds[0].fd, pending.data(), pending.size());
                if (n > 0) {
                    pending.remove_prefix(static_cast<std::size_t>(n));
                } else if (errno != EINTR && errno != EAGAIN) {
                    input_done = true;  // the child stopped reading; its status says why
                }
            }
            if (input_done) {
                ::close(in_fd);
                in_fd = -1;
            }
        }
        for (int k = 1; k < 3; ++k) {
            if (fds[k].fd < 0 || fds[k].revents == 0) continue;
            const ssize_t n = ::read(fds[k].fd, buf.data(), buf.size());
            if (n > 0) {
                const std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
                if (k == 1 && streams.output) {
                    streams.output(chunk);
                } else {
                    (k == 1 ? result.out : result.err).append(chunk);
                    if (k == 2 && streams.errors) streams.errors(chunk);
                }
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

void give_way_to_children() {
    // On Linux a thread's niceness is its own, set through its thread id.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)),
                  CHILD_NICENESS + GIVE_WAY_NICENESS);
}

ChildOutcome spawn_and_wait(JobContext& job, const std::vector<std::string>& args,
                            ChildWatch& watch, const ProcessStreams* streams) {
    const bool feeds = streams && streams->input;
    Pipe in_pipe, out_pipe, err_pipe;
    // Close-on-exec keeps these ends out of children that other threads start meanwhile;
    // otherwise their end of file would wait for those unrelated children.
    if ((feeds && ::pipe2(in_pipe.fd, O_CLOEXEC) != 0) || ::pipe2(out_pipe.fd, O_CLOEXEC) != 0 ||
        ::pipe2(err_pipe.fd, O_CLOEXEC) != 0) {
        throw ProcessError(std::string("pipe failed: ") + std::strerror(errno));
    }
    if (feeds) widen(in_pipe.fd[1]);
    widen(out_pipe.fd[1]);

    SpawnSetup setup;
    if (feeds) {
        posix_spawn_file_actions_adddup2(&setup.actions, in_pipe.fd[0], 0);
    } else {
        posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    }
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
    in_pipe.close_end(0);
    out_pipe.close_end(1);
    err_pipe.close_end(1);
    // Encoders would otherwise take every core from the service's answers and from the
    // editor itself; their threads inherit this lower priority when ffmpeg starts them.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), CHILD_NICENESS);

    ChildOutcome outcome;
    std::optional<LiveEntry> live;
    try {
        live.emplace(job, LiveKind::child, std::filesystem::path(),
                     static_cast<std::intptr_t>(pid));
        const SigpipeBlock no_sigpipe;
        if (feeds) ::fcntl(in_pipe.fd[1], F_SETFL, O_NONBLOCK);
        outcome.stopped = pump(in_pipe.fd[1], out_pipe.fd[0], err_pipe.fd[0],
                               streams ? *streams : ProcessStreams{}, outcome.result, watch);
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
    if (!outcome.stopped && job.cancelled()) outcome.stopped = StopReason::cancelled;
    return outcome;
}

}  // namespace brindo
