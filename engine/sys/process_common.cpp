#include <mutex>
#include <sstream>

#include "engine/sys/process.hpp"

namespace brindo {

ProcessResult _spawn_and_wait(const std::vector<std::string>& args, const ProcessStreams* streams);

namespace {

std::mutex observer_lock;
std::function<void(const std::vector<std::string>&)> observer;
ProcessTimer process_timer;

// The last few lines of a child's standard error: where ffmpeg says why it failed.
std::string tail_lines(const std::string& text, int lines) {
    std::size_t end = text.find_last_not_of("\r\n");
    if (end == std::string::npos) return "";
    std::size_t pos = end + 1;
    int count = 0;
    while (pos > 0 && count < lines) {
        const std::size_t nl = text.rfind('\n', pos - 1);
        if (nl == std::string::npos) {
            pos = 0;
            break;
        }
        pos = nl;
        ++count;
    }
    return text.substr(pos == 0 ? 0 : pos + 1, end + 1 - (pos == 0 ? 0 : pos + 1));
}

}  // namespace

void set_process_observer(std::function<void(const std::vector<std::string>&)> fn) {
    std::lock_guard guard(observer_lock);
    observer = std::move(fn);
}

void set_process_timer(ProcessTimer timer) {
    std::lock_guard guard(observer_lock);
    process_timer = std::move(timer);
}

ProcessResult run_process(const std::vector<std::string>& args) {
    return run_process_streaming(args, {});
}

ProcessResult run_process_streaming(const std::vector<std::string>& args,
                                    const ProcessStreams& streams) {
    if (args.empty()) throw ProcessError("empty command");
    std::function<void(const std::vector<std::string>&)> seen;
    ProcessTimer timer;
    {
        std::lock_guard guard(observer_lock);
        seen = observer;
        timer = process_timer;
    }
    if (seen) seen(args);
    const auto start = std::chrono::steady_clock::now();
    ProcessResult result = _spawn_and_wait(args, &streams);
    if (timer) timer(args, start, std::chrono::steady_clock::now());
    return result;
}

ProcessResult run_checked(const std::vector<std::string>& args) {
    return run_streaming_checked(args, {});
}

ProcessResult run_streaming_checked(const std::vector<std::string>& args,
                                    const ProcessStreams& streams) {
    ProcessResult result = run_process_streaming(args, streams);
    if (result.exit_status != 0) {
        std::ostringstream msg;
        msg << (args.empty() ? std::string("(empty command)") : args.front())
            << " exited with status " << result.exit_status << ":";
        for (const auto& a : args)
            msg << ' ' << a;
        const std::string tail = tail_lines(result.err, 5);
        if (!tail.empty()) msg << "\n" << tail;
        throw ProcessError(msg.str());
    }
    return result;
}

}  // namespace brindo
