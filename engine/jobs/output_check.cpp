#include "engine/jobs/output_check.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <sstream>
#include <system_error>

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

// What is wrong with the file, or nothing.
std::optional<std::string> fault_of(const fs::path& file, double expected_seconds,
                                    std::optional<double> frame_rate) {
    const std::string text = path_to_utf8(file);
    const std::optional<VideoFacts> facts = read_video_facts(text);
    if (!facts) return "the file does not open as a video: " + text;
    if (!(facts->fps > 0) || facts->frames <= 0) return "no video frames in " + text;
    if (!facts->first_frame_decodes) return "the first frame does not decode in " + text;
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

}  // namespace

void require_good_video(const fs::path& file, double expected_seconds,
                        std::optional<double> frame_rate, const std::string& encoder_log,
                        VideoRole role) {
    const std::optional<std::string> fault = fault_of(file, expected_seconds, frame_rate);
    if (!fault) return;
    const bool output = role == VideoRole::output;
    std::string message = disk_is_full(file, encoder_log)
                              ? (output ? MSG_DISK_FULL_OUTPUT : MSG_DISK_FULL_TEMP)
                              : (output ? MSG_BROKEN_OUTPUT : MSG_BROKEN_TRIM);
    message += "\n" + *fault;
    const std::string tail = last_lines(encoder_log, ENCODER_LOG_LINES);
    if (!tail.empty()) message += "\nffmpeg:\n" + tail;
    throw BrokenVideoError(message);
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

double available_seconds(const std::string& source, double start, double duration) {
    const std::optional<VideoFacts> facts = read_video_facts(source);
    if (!facts || facts->seconds() <= 0) return duration;
    return std::clamp(facts->seconds() - start, 0.0, duration);
}

}  // namespace brindo
