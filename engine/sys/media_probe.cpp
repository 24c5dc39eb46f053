#include "engine/sys/media_probe.hpp"

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "engine/sys/live_registry.hpp"
#include "engine/sys/process_internal.hpp"

namespace brindo {
namespace {

// How far before the wanted frame a seek on a shifted stream lands, in frames.
constexpr double SEEK_LEAD_FRAMES = 0.25;

// Enough packets for a decoder with reordering delay to give its first frames.
constexpr const char* PROBE_PACKETS = "%+#8";

struct FirstFrames {
    std::optional<double> file_start;
    std::optional<double> first;  // earliest frame timestamp of the selected stream
};

std::optional<double> parse_seconds(const std::string& text) {
    if (text.empty() || text == "N/A") return std::nullopt;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size()) return std::nullopt;
    return value;
}

// The probe is a read-only look at the file, not an encoder run, so it bypasses the test
// observer of run_process: the recorded encoder runs of a job stay what they were. It still
// runs under the child watch, so a cancelled job stops it like any other child.
FirstFrames probe_first_frames(const std::string& path, const char* stream) {
    FirstFrames out;
    const std::vector<std::string> args = {"ffprobe",
                                           "-v",
                                           "error",
                                           "-select_streams",
                                           stream,
                                           "-read_intervals",
                                           PROBE_PACKETS,
                                           "-show_entries",
                                           "frame=best_effort_timestamp_time:format=start_time",
                                           "-of",
                                           "default=noprint_wrappers=1",
                                           path};
    throw_if_cancelled();
    ChildWatch watch(args);
    ChildOutcome outcome;
    try {
        outcome = spawn_and_wait(args, watch);
    } catch (const ProcessError&) {
        return out;  // no ffprobe: seek as if the streams began together
    }
    if (outcome.stopped == StopReason::cancelled) throw CancelledError();
    const ProcessResult& r = outcome.result;
    if (outcome.stopped || r.exit_status != 0) return out;
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq);
        const std::optional<double> value = parse_seconds(line.substr(eq + 1));
        if (!value) continue;
        if (key == "start_time") {
            out.file_start = value;
        } else if (key == "best_effort_timestamp_time") {
            out.first = out.first ? std::min(*out.first, *value) : *value;
        }
    }
    return out;
}

}  // namespace

StreamStarts probe_stream_starts(const std::string& path) {
    const FirstFrames video = probe_first_frames(path, "v:0");
    const FirstFrames audio = probe_first_frames(path, "a:0");
    StreamStarts starts;
    starts.file_start = video.file_start.value_or(audio.file_start.value_or(0.0));
    starts.video = video.first;
    starts.audio = audio.first;
    return starts;
}

double video_seek_offset(const StreamStarts& starts) {
    return starts.video ? *starts.video - starts.file_start : 0.0;
}

double video_seek_seconds(double start_seconds, double fps, const StreamStarts& starts) {
    const double offset = video_seek_offset(starts);
    if (offset == 0.0 || !(fps > 0)) return start_seconds;
    return std::max(0.0, start_seconds + offset - SEEK_LEAD_FRAMES / fps);
}

}  // namespace brindo
