#include "engine/jobs/output_check.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <sstream>
#include <system_error>
#include <vector>

#include "engine/analysis/analysis.hpp"
#include "engine/base/utf8.hpp"
#include "engine/jobs/job_common.hpp"
#include "engine/sys/media_probe.hpp"
#include "engine/sys/paths.hpp"
#include "engine/sys/process.hpp"

namespace brindo {
namespace {
namespace fs = std::filesystem;

// Less free space than this on the file's disk reads as a full disk.
constexpr std::uintmax_t DISK_FULL_MARGIN = 1024 * 1024;
constexpr int ENCODER_LOG_LINES = 5;

bool disk_is_full(const fs::path& file, const std::string& encoder_log) {
    if (encoder_log.find("No space left on device") != std::string::npos) return true;
    std::error_code ec;
    const fs::space_info space = fs::space(file.parent_path(), ec);
    return !ec && space.available < DISK_FULL_MARGIN;
}

BrokenVideoError disk_full_error(const std::string& failure, VideoRole role) {
    return BrokenVideoError(
        std::string(role == VideoRole::output ? MSG_DISK_FULL_OUTPUT : MSG_DISK_FULL_TEMP) + "\n" +
        failure);
}

std::string seconds_text(double seconds) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", seconds);
    return buf;
}

// The file's facts, or what keeps it from being a video at all.
struct Opened {
    VideoFacts facts;
    std::optional<std::string> fault;
};

Opened open_checked(const std::string& text) {
    const std::optional<VideoFacts> facts = read_video_facts(text);
    if (!facts) return {{}, "the file does not open as a video: " + text};
    if (!(facts->fps > 0) || facts->frames <= 0) return {*facts, "no video frames in " + text};
    if (!facts->first_frame_decodes) {
        return {*facts, "the first frame does not decode in " + text};
    }
    return {*facts, std::nullopt};
}

// What is wrong with the file, or nothing.
std::optional<std::string> fault_of(const fs::path& file, double expected_seconds,
                                    std::optional<double> frame_rate) {
    const std::string text = path_to_utf8(file);
    const Opened opened = open_checked(text);
    if (opened.fault) return opened.fault;
    const VideoFacts* facts = &opened.facts;
    const double rate = frame_rate.value_or(0.0) > 0 ? *frame_rate : facts->fps;
    const double expected_frames = expected_seconds * rate;
    if (!(std::abs(static_cast<double>(facts->frames) - expected_frames) <=
          LENGTH_TOLERANCE_FRAMES + 1e-6)) {
        return "it holds " + std::to_string(facts->frames) + " frames instead of " +
               seconds_text(expected_frames) + " (" + seconds_text(expected_seconds) + " s at " +
               seconds_text(rate) + " fps): " + text;
    }
    return std::nullopt;
}

// What is wrong with a trimmed clip measured against the pictures of its source range, or
// nothing. `pictures` holds at least one picture.
std::optional<std::string> trim_fault_of(const std::string& text, const VideoFacts& facts,
                                         const RangePictures& pictures, double duration) {
    const std::vector<double>& times = pictures.times;
    const double rate = facts.fps;
    // How long the copy may hold a picture: the widest gap between two of them (a constant-
    // rate copy repeats a picture until the next one is due, and holds the last one about as
    // long as the ones before it) or the longest duration a packet states (a last picture
    // whose successor lies past the range's end lasts until then).
    double longest_hold = pictures.longest_duration;
    for (std::size_t i = 1; i < times.size(); ++i)
        longest_hold = std::max(longest_hold, times[i] - times[i - 1]);
    // Every picture of the range is on the copy's grid, the first on its frame 0...
    const double least = (times.back() - times.front()) * rate + 1.0;
    // ...and nothing after the range's end but that hold.
    const double most = (duration - times.front()) * rate + std::max(1.0, longest_hold * rate);
    const auto frames = static_cast<double>(facts.frames);
    if (frames >= least - LENGTH_TOLERANCE_FRAMES - 1e-6 &&
        frames <= most + LENGTH_TOLERANCE_FRAMES + 1e-6) {
        return std::nullopt;
    }
    return "it holds " + std::to_string(facts.frames) + " frames instead of " +
           seconds_text(least) + " to " + seconds_text(most) + " (" + std::to_string(times.size()) +
           " pictures from " + seconds_text(times.front()) + " s to " + seconds_text(times.back()) +
           " s of a " + seconds_text(duration) + " s range, at " + seconds_text(rate) +
           " fps): " + text;
}

[[noreturn]] void throw_broken(const fs::path& file, const std::string& fault,
                               const std::string& encoder_log, VideoRole role) {
    const bool output = role == VideoRole::output;
    std::string message = disk_is_full(file, encoder_log)
                              ? (output ? MSG_DISK_FULL_OUTPUT : MSG_DISK_FULL_TEMP)
                              : (output ? MSG_BROKEN_OUTPUT : MSG_BROKEN_TRIM);
    message += "\n" + fault;
    const std::string tail = last_lines(encoder_log, ENCODER_LOG_LINES);
    if (!tail.empty()) message += "\nffmpeg:\n" + tail;
    throw BrokenVideoError(message);
}

}  // namespace

void require_good_video(const fs::path& file, double expected_seconds,
                        std::optional<double> frame_rate, const std::string& encoder_log,
                        VideoRole role) {
    const std::optional<std::string> fault = fault_of(file, expected_seconds, frame_rate);
    if (fault) throw_broken(file, *fault, encoder_log, role);
}

void require_complete_trim(JobContext& job, const fs::path& file, const std::string& source,
                           double start, double duration, const std::string& encoder_log) {
    const std::optional<RangePictures> pictures = range_pictures(job, source, start, duration);
    if (!pictures || pictures->times.empty()) {
        require_good_video(file, available_seconds(job, source, start, duration), std::nullopt,
                           encoder_log, VideoRole::trimmed_clip);
        return;
    }
    const std::string text = path_to_utf8(file);
    const Opened opened = open_checked(text);
    std::optional<std::string> fault = opened.fault;
    if (!fault) fault = trim_fault_of(text, opened.facts, *pictures, duration);
    if (fault) throw_broken(file, *fault, encoder_log, VideoRole::trimmed_clip);
}

void throw_encoder_failure(JobContext& job, const std::string& source, const fs::path& file,
                           const ProcessError& failure, VideoRole role, const char* sentence) {
    const std::string detail = failure.what();
    if (disk_is_full(file, detail)) throw disk_full_error(detail, role);
    if (const auto* silent = dynamic_cast<const SilentChildError*>(&failure)) {
        throw JobFailure(silent_encoder_sentence(silent->silent_seconds), detail);
    }
    if (!dynamic_cast<const ExitStatusError*>(&failure)) throw;
    // A file that is not a video (a document renamed ".mp4", an audio file) passes the path
    // checks and only fails here, in the encoder.
    if (!probe_stream_starts(job, source).video) {
        throw JobFailure(MSG_NOT_A_VIDEO + quoted_text(source), detail);
    }
    throw JobFailure(sentence, detail);
}

std::string silent_encoder_sentence(double seconds) {
    std::ostringstream text;
    text << "El encoder dejo de responder (" << seconds
         << " s sin salida ni escritura) y se detuvo";
    return text.str();
}

std::optional<VideoFacts> source_video_facts(JobContext& job, const std::string& path) {
    const std::optional<std::string> version = file_version(path);
    if (!version) return read_video_facts(path);
    const std::optional<std::string> kept = job.remembered(
        "video facts\n" + *version + '\n' + path, [&]() -> std::optional<std::string> {
            const std::optional<VideoFacts> facts = read_video_facts(path);
            if (!facts) return std::nullopt;
            return Json{{"fps", facts->fps},
                        {"frames", facts->frames},
                        {"first_frame_decodes", facts->first_frame_decodes},
                        {"pixels", facts->pixels},
                        {"width", facts->width},
                        {"height", facts->height}}
                .dump();
        });
    if (!kept) return std::nullopt;
    const Json j = Json::parse(*kept);
    return VideoFacts{.fps = j.at("fps").get<double>(),
                      .frames = j.at("frames").get<long long>(),
                      .first_frame_decodes = j.at("first_frame_decodes").get<bool>(),
                      .pixels = j.at("pixels").get<double>(),
                      .width = j.at("width").get<int>(),
                      .height = j.at("height").get<int>()};
}

double available_seconds(JobContext& job, const std::string& source, double start,
                         double duration) {
    const std::optional<VideoFacts> facts = source_video_facts(job, source);
    if (!facts || facts->seconds() <= 0) return duration;
    return std::clamp(facts->seconds() - start, 0.0, duration);
}

}  // namespace brindo
