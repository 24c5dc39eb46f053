#include "engine/sys/media_probe.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <sstream>
#include <vector>

#include "engine/sys/job_context.hpp"
#include "engine/sys/paths.hpp"
#include "engine/sys/process_internal.hpp"

namespace brindo {
namespace {

// How far before the wanted frame a seek on a shifted stream lands, in frames.
constexpr double SEEK_LEAD_FRAMES = 0.25;

// Enough packets for a decoder with reordering delay to give its first frames.
constexpr const char* PROBE_PACKETS = "%+#8";

// A gap between frames this many times longer (or shorter) than the typical one is a frame of
// another duration.
constexpr double VARYING_GAP_RATIO = 1.5;

// Read a little past a range's end so that rounding in the interval's text loses no packet;
// the packets past the end are left out afterwards.
constexpr double INTERVAL_MARGIN_SECONDS = 0.001;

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

// Runs a read-only ffprobe; nullopt when it cannot run or fails (a cancel still throws).
std::optional<std::string> probe_output(JobContext& job, const std::vector<std::string>& args) {
    job.throw_if_cancelled();
    ChildWatch watch(job, args);
    ChildOutcome outcome;
    try {
        outcome = spawn_and_wait(job, args, watch);
    } catch (const ProcessError&) {
        return std::nullopt;
    }
    if (outcome.stopped == StopReason::cancelled) throw CancelledError();
    if (outcome.stopped || outcome.result.exit_status != 0) return std::nullopt;
    return std::move(outcome.result.out);
}

// probe_output() for a question about a file that may be asked again in the job: the answer
// is kept with the file's size and time of change, so a file written anew is asked again.
std::optional<std::string> remembered_probe(JobContext& job, const std::string& path,
                                            const std::vector<std::string>& args) {
    const std::optional<std::string> version = file_version(path);
    if (!version) return probe_output(job, args);
    std::string key = *version;
    for (const std::string& arg : args)
        key += '\n' + arg;
    return job.remembered(key, [&] { return probe_output(job, args); });
}

// The probe is a read-only look at the file, not an encoder run, so it bypasses the test
// observer of run_process: the recorded encoder runs of a job stay what they were. It still
// runs under the child watch, so a cancelled job stops it like any other child.
FirstFrames probe_first_frames(JobContext& job, const std::string& path, const char* stream) {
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
    const std::optional<std::string> text = remembered_probe(job, path, args);
    if (!text) return out;  // no ffprobe: seek as if the streams began together
    std::istringstream lines(*text);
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

std::optional<std::string> file_version(const std::string& path) {
    std::error_code error;
    const std::filesystem::path file = path_from_utf8(path);
    const auto size = std::filesystem::file_size(file, error);
    if (error) return std::nullopt;
    const auto changed = std::filesystem::last_write_time(file, error);
    if (error) return std::nullopt;
    return std::to_string(size) + ' ' + std::to_string(changed.time_since_epoch().count());
}

StreamStarts probe_stream_starts(JobContext& job, const std::string& path) {
    // The two streams are asked at the same time: the answers come a tenth of a second apart.
    std::future<FirstFrames> audio_probe =
        std::async(std::launch::async, [&] { return probe_first_frames(job, path, "a:0"); });
    const FirstFrames video = probe_first_frames(job, path, "v:0");
    const FirstFrames audio = audio_probe.get();
    StreamStarts starts;
    starts.file_start = video.file_start.value_or(audio.file_start.value_or(0.0));
    starts.video = video.first;
    starts.audio = audio.first;
    return starts;
}

bool timestamps_vary(std::vector<double> timestamps) {
    if (timestamps.size() < 3) return false;
    std::sort(timestamps.begin(), timestamps.end());
    std::vector<double> gaps;
    for (std::size_t i = 1; i < timestamps.size(); ++i)
        gaps.push_back(timestamps[i] - timestamps[i - 1]);
    std::vector<double> sorted = gaps;
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    const double typical = sorted[sorted.size() / 2];
    if (!(typical > 0)) return true;  // repeated timestamps
    return std::any_of(gaps.begin(), gaps.end(), [&](double gap) {
        return gap > typical * VARYING_GAP_RATIO || gap < typical / VARYING_GAP_RATIO;
    });
}

std::optional<RangePictures> range_pictures(JobContext& job, const std::string& path,
                                            double start_seconds, double duration_seconds) {
    const StreamStarts starts = probe_stream_starts(job, path);
    if (!starts.video) return std::nullopt;
    const double from = *starts.video + std::max(0.0, start_seconds);
    const double duration = std::max(0.0, duration_seconds);
    // Read from the file's start where a seek there could fail (see seek_needs_decoding). The
    // end is absolute: one written "+duration" would count from the seek's key frame.
    const std::string begin =
        seek_needs_decoding(from - starts.file_start, starts) ? "" : std::to_string(from);
    const std::optional<std::string> text = remembered_probe(
        job, path,
        {"ffprobe", "-v", "error", "-select_streams", "v:0", "-read_intervals",
         begin + "%" + std::to_string(from + duration + INTERVAL_MARGIN_SECONDS), "-show_entries",
         "packet=pts_time,dts_time,duration_time,size", "-of", "csv=p=0", path});
    if (!text) return std::nullopt;
    struct Packet {
        std::optional<double> presented, decoded;
        double length = 0;
    };
    std::vector<Packet> packets;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // "pts_time,dts_time,duration_time,size", in the order ffprobe keeps for packets.
        std::istringstream fields(line);
        std::string pts, dts, length, size;
        if (!std::getline(fields, pts, ',') || !std::getline(fields, dts, ',') ||
            !std::getline(fields, length, ',') || !std::getline(fields, size, ',')) {
            continue;
        }
        const std::optional<double> bytes = parse_seconds(size);
        // An empty packet holds no picture: an AVI marks a repeated frame with one.
        if (!bytes || *bytes <= 0) continue;
        packets.push_back(
            {parse_seconds(pts), parse_seconds(dts), parse_seconds(length).value_or(0.0)});
    }
    // B-frames in an AVI carry no presentation time, and the ones that do skip the frames
    // between them: then the decoding times say when the pictures come.
    const bool all_presented = std::all_of(packets.begin(), packets.end(),
                                           [](const Packet& p) { return p.presented.has_value(); });
    RangePictures pictures;
    for (const Packet& packet : packets) {
        const std::optional<double> t = all_presented ? packet.presented : packet.decoded;
        if (!t) continue;
        // Packets before the interval's start come from the seek's key frame; the interval
        // may end on the first packet past it.
        const double at = *t - from;
        if (at < -1e-6 || at >= duration - 1e-6) continue;
        pictures.times.push_back(std::max(0.0, at));
        pictures.longest_duration = std::max(pictures.longest_duration, packet.length);
    }
    std::sort(pictures.times.begin(), pictures.times.end());
    return pictures;
}

bool frame_durations_vary(JobContext& job, const std::string& path, double start_seconds,
                          double duration_seconds) {
    const std::optional<RangePictures> pictures =
        range_pictures(job, path, start_seconds, duration_seconds);
    return pictures && timestamps_vary(pictures->times);
}

double video_seek_offset(const StreamStarts& starts) {
    return starts.video ? *starts.video - starts.file_start : 0.0;
}

bool seek_needs_decoding(double seek_seconds, const StreamStarts& starts) {
    return video_seek_offset(starts) != 0.0 && seek_seconds < DECODED_SEEK_SECONDS;
}

double video_seek_seconds(double start_seconds, double fps, const StreamStarts& starts) {
    const double offset = video_seek_offset(starts);
    if (offset == 0.0 || !(fps > 0)) return start_seconds;
    return std::max(0.0, start_seconds + offset - SEEK_LEAD_FRAMES / fps);
}

}  // namespace brindo
