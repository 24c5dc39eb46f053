/*
 * Starts and supervises one child process on Windows. spawn_and_wait builds the pipes and a single
 * quoted command line, starts the child with just its three standard handles, then lets two
 * threads read its outputs and a third write its input, while the calling thread waits in ticks
 * and asks the watch whether to stop it. Pipe reads and writes block, which is why each stream has
 * its own thread. The threads use the function's locals by reference, so they are joined before
 * the result is read or anything is returned.
 */
#ifdef _WIN32
#include <windows.h>

#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/sys/job_context.hpp"
#include "engine/sys/process.hpp"
#include "engine/sys/process_internal.hpp"
#include "engine/sys/win_text.hpp"

namespace brindo {

// The value is the process handle that spawn_and_wait registered, not a process id, so it must
// still be open. The 1 becomes the child's exit status.
void stop_child_now(std::intptr_t child) {
    TerminateProcess(reinterpret_cast<HANDLE>(child), 1);
}

namespace {

// Quotes one argument the way the C runtime's command-line parser reads it back.
void append_quoted(std::wstring& line, const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    for (auto it = arg.begin();; ++it) {
        std::size_t backslashes = 0;
        while (it != arg.end() && *it == L'\\') {
            ++it;
            ++backslashes;
        }
        if (it == arg.end()) {
            line.append(backslashes * 2, L'\\');
            break;
        }
        if (*it == L'"') {
            // Doubled backslashes stay literal and one more escapes the quote, so one backslash
            // before a quote becomes three.
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            // Backslashes before any other character are literal and are copied as they are.
            line.append(backslashes, L'\\');
        }
        line += *it;
    }
    line += L'"';
}

void read_all(HANDLE pipe, const std::function<void(std::string_view)>& sink, ChildWatch& watch) {
    std::vector<char> buf(65536);
    DWORD n = 0;
    // ReadFile fails once the last write end is closed and the pipe is drained, which is the
    // normal end of the loop. The view given to the sink is valid only during that call, because
    // the buffer is reused.
    while (ReadFile(pipe, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr) && n > 0) {
        sink(std::string_view(buf.data(), n));
        watch.saw_output();
    }
}

// Writes the callback's pieces until it returns an empty one or the child stops reading.
void write_all(HANDLE pipe, const std::function<std::string_view()>& input) {
    for (;;) {
        std::string_view piece = input();
        if (piece.empty()) return;
        while (!piece.empty()) {
            DWORD n = 0;
            if (!WriteFile(pipe, piece.data(), static_cast<DWORD>(piece.size()), &n, nullptr)) {
                return;  // the child stopped reading; its exit status says why
            }
            piece.remove_prefix(n);
        }
    }
}

// Owns one handle, with null meaning none. reset closes it early and leaves the destructor nothing
// to do.
struct Handle {
    HANDLE h = nullptr;
    ~Handle() {
        if (h) CloseHandle(h);
    }
    void reset() {
        if (h) CloseHandle(h);
        h = nullptr;
    }
};

}  // namespace

ChildOutcome spawn_and_wait(JobContext& job, const std::vector<std::string>& args,
                            ChildWatch& watch, const ProcessStreams* streams) {
    const bool feeds = streams && streams->input;
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle out_read, out_write, err_read, err_write, null_in, in_write;
    if (!CreatePipe(&out_read.h, &out_write.h, &inherit, 0) ||
        !CreatePipe(&err_read.h, &err_write.h, &inherit, 0)) {
        throw ProcessError("could not create pipes");
    }
    // The pipes are created with both ends inheritable, so the ends kept here have the flag
    // removed again.
    SetHandleInformation(out_read.h, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read.h, HANDLE_FLAG_INHERIT, 0);
    if (feeds) {
        if (!CreatePipe(&null_in.h, &in_write.h, &inherit, 0)) {
            throw ProcessError("could not create pipes");
        }
        // A child holding a copy of this write end would never see its own input end.
        SetHandleInformation(in_write.h, HANDLE_FLAG_INHERIT, 0);
    } else {
        null_in.h = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                OPEN_EXISTING, 0, nullptr);
    }

    std::wstring line;
    for (const auto& a : args) {
        if (!line.empty()) line += L' ';
        append_quoted(line, widen(a));
    }

    // Only these three handles are passed on, so concurrent starts don't leak pipe ends.
    HANDLE handles[3] = {null_in.h, out_write.h, err_write.h};
    SIZE_T size = 0;
    // This first call only reports the size the list needs; the second one fills the buffer.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> attr_buf(size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
    InitializeProcThreadAttributeList(attrs, 1, 0, &size);
    // The list keeps a pointer to handles, so that array must stay alive until the child has been
    // created.
    UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof handles,
                              nullptr, nullptr);

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = null_in.h;
    si.StartupInfo.hStdOutput = out_write.h;
    si.StartupInfo.hStdError = err_write.h;
    si.lpAttributeList = attrs;
    PROCESS_INFORMATION pi{};
    // With no application name given, Windows takes the program from the start of the line and
    // searches PATH for it. The line must be writable, since CreateProcessW may modify it.
    const BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                                        NO_CONSOLE_FLAGS | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                                        nullptr, &si.StartupInfo, &pi);
    DeleteProcThreadAttributeList(attrs);
    if (!started) {
        throw ProcessError("could not start " + args.front() + " (error " +
                           std::to_string(GetLastError()) + ")");
    }
    // The child has its own copies now. If these stayed open, the readers would never reach end of
    // file and the joins below would hang.
    null_in.reset();
    out_write.reset();
    err_write.reset();

    ChildOutcome outcome;
    ProcessResult& result = outcome.result;
    std::optional<LiveEntry> live;
    live.emplace(job, LiveKind::child, std::filesystem::path(),
                 reinterpret_cast<std::intptr_t>(pi.hProcess));
    std::exception_ptr failure;
    std::mutex failure_lock;
    // An exception leaving a thread would end the whole program, so the first one is kept for the
    // caller. Ending the child then lets the wait loop finish.
    const auto guarded = [&](auto&& work) {
        try {
            work();
        } catch (...) {
            const std::lock_guard guard(failure_lock);
            if (!failure) failure = std::current_exception();
            TerminateProcess(pi.hProcess, 1);
        }
    };
    const std::function<void(std::string_view)> to_out =
        streams && streams->output ? streams->output
                                   : [&](std::string_view c) { result.out.append(c); };
    std::thread err_reader([&] {
        read_all(
            err_read.h,
            [&](std::string_view c) {
                result.err.append(c);
                if (streams && streams->errors) streams->errors(c);
            },
            watch);
    });
    std::thread out_reader([&] { guarded([&] { read_all(out_read.h, to_out, watch); }); });
    std::thread writer([&] {
        if (feeds) guarded([&] { write_all(in_write.h, streams->input); });
        // Closing the write end is what tells the child its input is over; without a feed there is
        // nothing to close.
        in_write.reset();
    });
    const DWORD tick = static_cast<DWORD>(CHILD_WATCH_TICK.count());
    while (WaitForSingleObject(pi.hProcess, tick) == WAIT_TIMEOUT) {
        if ((outcome.stopped = watch.check())) {
            stop_child_now(reinterpret_cast<std::intptr_t>(pi.hProcess));
            // Termination completes asynchronously, so the exit code is final only after this
            // wait.
            WaitForSingleObject(pi.hProcess, INFINITE);
            break;
        }
    }
    writer.join();
    out_reader.join();
    err_reader.join();
    // Unregistered before the handle is closed, so a stop can't reach a closed or reused handle.
    live.reset();
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    result.exit_status = static_cast<int>(code);
    // Thrown only after the threads are joined and the process handles closed; it takes precedence
    // over a stop reason.
    if (failure) std::rethrow_exception(failure);
    // A cancel can end the child directly between two ticks, and its exit status of 1 would
    // otherwise read as the program's own failure.
    if (!outcome.stopped && job.cancelled()) outcome.stopped = StopReason::cancelled;
    return outcome;
}

void give_way_to_children() {
    // Children run at the normal priority of their class.
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
}

}  // namespace brindo
#endif
