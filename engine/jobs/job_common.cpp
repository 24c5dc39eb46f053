#include "engine/jobs/job_common.hpp"

#include <chrono>
#include <string_view>
#include <system_error>

#include "engine/base/temp_names.hpp"
#include "engine/base/utf8.hpp"
#include "engine/jobs/job_common_internal.hpp"
#include "engine/render/encode_args.hpp"
#include "engine/sys/atomic_file.hpp"
#include "engine/sys/media_probe.hpp"
#include "engine/sys/os.hpp"
#include "engine/sys/paths.hpp"
#include "engine/sys/process.hpp"
#include "engine/sys/temp_files.hpp"

namespace brindo {
namespace fs = std::filesystem;

namespace {

// One line, whatever the sentence quotes: the job record's `error` is its first line.
std::string one_line(std::string text) {
    for (char& c : text) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return text;
}

}  // namespace

JobFailure::JobFailure(const std::string& sentence, const std::string& detail)
    : std::invalid_argument(one_line(sentence) + (detail.empty() ? "" : "\n" + detail)) {}

const Json& required_field(const Json& body, const char* name) {
    if (!body.is_object()) throw std::invalid_argument("job body must be a JSON object");
    const auto it = body.find(name);
    if (it == body.end()) throw MissingFieldError(name);
    return *it;
}

Json optional_field(const Json& body, const char* name) {
    const auto it = body.find(name);
    return it == body.end() ? Json(nullptr) : *it;
}

double number_value(const Json& value, const char* name) {
    if (!value.is_number()) throw std::invalid_argument(std::string(name) + " must be a number");
    return value.get<double>();
}

std::string clip_path_text(const Json& clip_path) {
    if (clip_path.is_null() || (clip_path.is_string() && clip_path.get<std::string>().empty())) {
        throw ApplyError(MSG_EMPTY_CLIP_PATH);
    }
    if (!clip_path.is_string()) throw std::invalid_argument("clip_file_path must be text");
    return clip_path.get<std::string>();
}

void require_local_file(const std::string& path) {
    const fs::path p = path_from_utf8(path);
    std::error_code ec;
    const fs::file_status status = fs::status(p, ec);
    if (p.is_absolute() && fs::is_regular_file(status)) return;
    const std::string shown = quoted_text(path);
    const char* sentence = !p.is_absolute()           ? MSG_CLIP_NOT_LOCAL
                           : fs::is_directory(status) ? MSG_CLIP_IS_FOLDER
                           : fs::exists(status)       ? MSG_NOT_A_VIDEO
                                                      : MSG_CLIP_NOT_FOUND;
    std::string detail = "clip_file_path is not an existing local file: " + shown;
    if (ec) detail += " (" + ec.message() + ")";
    throw JobFailure(sentence + shown, detail);
}

std::filesystem::path renders_dir_for_home(const std::filesystem::path& home) {
#ifdef __APPLE__
    return home / "Movies" / "Talvora Brindo";
#else
    return home / "Videos" / "Talvora Brindo";
#endif
}

const std::filesystem::path& RENDERS_DIR() {
    static const fs::path dir =
        renders_dir_for_home(os::home_folder().value_or(fs::current_path()));
    return dir;
}

namespace {

// Characters a file name can't hold on some system.
constexpr std::string_view REMOVED_NAME_CHARACTERS = "/\\:*?\"<>|";

// Control characters (C0, DEL and C1): a NUL would end the name early at the operating system,
// so that "x\0y" named the file "..._x" without its extension, and the others have no place in
// a file name either.
bool is_control_character(char32_t code_point) {
    return code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F);
}

}  // namespace

std::string _sanitize_filename(const std::string& name) {
    std::string kept;
    for (std::size_t i = 0; i < name.size();) {
        const Utf8Sequence seq = utf8_sequence_at(name, i);
        const bool removed =
            (seq.length == 1 && REMOVED_NAME_CHARACTERS.find(name[i]) != std::string_view::npos) ||
            (seq.valid && is_control_character(seq.code_point));
        if (!removed) kept.append(name, i, seq.length);
        i += seq.length;
    }
    // Walk code points so that multi-byte spaces (U+3000, ...) are trimmed too.
    std::size_t first_kept = kept.size();
    std::size_t last_kept_end = 0;
    for (std::size_t i = 0; i < kept.size();) {
        const Utf8Sequence seq = utf8_sequence_at(kept, i);
        if (!is_unicode_space(seq.code_point)) {
            if (first_kept == kept.size()) first_kept = i;
            last_kept_end = i + seq.length;
        }
        i += seq.length;
    }
    if (first_kept == kept.size()) return "";
    return kept.substr(first_kept, last_kept_end - first_kept);
}

std::string output_base(const std::string& clip_path, const Json& custom_name) {
    if (json_truthy(custom_name)) {
        if (!custom_name.is_string()) throw std::invalid_argument("custom_name must be text");
        return _sanitize_filename(custom_name.get<std::string>());
    }
    return path_to_utf8(path_from_utf8(clip_path).stem());
}

std::filesystem::path reserve_output_path(const std::filesystem::path& dir,
                                          const std::string& prefix, const std::string& base) {
    try {
        fs::create_directories(dir);
    } catch (const fs::filesystem_error& e) {
        // A file where the folder (or one of its parents) should be, or a folder the user
        // may not write to.
        throw JobFailure(MSG_RENDERS_DIR_BLOCKED + quoted_text(path_to_utf8(dir)), e.what());
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    std::string stem = prefix;
    stem.append(base).append("_").append(std::to_string(seconds));
    // The system would end the name at a NUL (one from a clip's file name, say), dropping the
    // extension and the number that keeps names apart.
    if (stem.find('\0') != std::string::npos) {
        throw std::invalid_argument("output name holds a NUL character");
    }
    for (int n = 1; n <= MAX_OUTPUT_NAME_TRIES; ++n) {
        std::string name = stem;
        if (n > 1) name.append("_").append(std::to_string(n));
        const fs::path candidate = dir / path_from_utf8(name.append(".mp4"));
        try {
            if (create_new_file(candidate)) return candidate;
        } catch (const std::system_error& e) {
            // The name comes from the user (or the clip's file), so the user can change it.
            if (e.code() == std::errc::filename_too_long)
                throw JobFailure(MSG_NAME_TOO_LONG, e.what());
            throw JobFailure(MSG_NAME_REFUSED + quoted_text(name), e.what());
        }
    }
    // Only a folder filled on purpose, or a name the file system reads differently from how
    // it was written, gets here; trying on would never end. The user can pick another name.
    throw ApplyError("Ya hay " + std::to_string(MAX_OUTPUT_NAME_TRIES) +
                     " archivos con el nombre " + stem + " en " + path_to_utf8(dir) +
                     " -- elegi otro nombre");
}

namespace {

// "{final stem}-part-{16 hex}.mp4" beside `final_path`: never a finished render's name, and
// one the start-up sweep knows as the companion's own.
fs::path temporary_render_path(const fs::path& final_path) {
    const std::string stem = path_to_utf8(final_path.stem());
    return final_path.parent_path() /
           path_from_utf8(random_name(stem + std::string(TEMPORARY_RENDER_MARK), ".mp4"));
}

}  // namespace

OutputReservation::OutputReservation(JobContext& job, const fs::path& dir,
                                     const std::string& prefix, const std::string& base)
    : job_(job), path_(reserve_output_path(dir, prefix, base)) {
    reservation_live_.emplace(job, LiveKind::empty_output, path_);
    work_ = another_work_path();
    work_live_.emplace(job, LiveKind::temp_file, work_);
}

OutputReservation::~OutputReservation() {
    work_live_.reset();
    reservation_live_.reset();
    std::error_code ec;
    if (!published_) fs::remove(work_, ec);
    if (published_) return;
    // Only an empty reservation goes: a file of that name with content is not ours.
    if (fs::is_regular_file(path_, ec) && fs::file_size(path_, ec) == 0 && !ec) {
        fs::remove(path_, ec);
    }
}

fs::path OutputReservation::another_work_path() const {
    return temporary_render_path(path_);
}

void OutputReservation::publish() {
    if (!job_.finish_work()) throw CancelledError();
    move_file_into_place(work_, path_);
    published_ = true;
}

void OutputReservation::discard() {
    std::error_code ignored;
    fs::remove(work_, ignored);
}

std::string OutputReservation::text() const {
    return path_to_utf8(path_);
}

std::string OutputReservation::work_text() const {
    return path_to_utf8(work_);
}

SecondsRange frames_to_seconds(double start_frame, double end_frame, double fps) {
    const std::string numbers = "source_start_frame " + format_double(start_frame) +
                                ", source_end_frame " + format_double(end_frame) + ", source_fps " +
                                format_double(fps);
    if (fps == 0.0) throw JobFailure(MSG_FPS_ZERO, "division by zero: " + numbers);
    // Written as a test that NaN fails too.
    if (!(fps >= MIN_SOURCE_FPS && fps <= MAX_SOURCE_FPS)) {
        throw JobFailure(MSG_FPS_OUT_OF_RANGE, "unusable frame rate: " + numbers);
    }
    // The encoder reads a duration of zero (or below) as "to the end of the file", and a
    // backwards range as an error.
    if (!(end_frame > start_frame)) {
        throw JobFailure(MSG_EMPTY_RANGE, "range without frames: " + numbers);
    }
    return {start_frame / fps, (end_frame - start_frame) / fps};
}

std::vector<std::string> _trim_args(JobContext& job, const std::string& clip_path,
                                    double start_frame, double end_frame, double fps,
                                    const std::string& output_path) {
    const SecondsRange range = frames_to_seconds(start_frame, end_frame, fps);
    // Frame 0 of the source is its first video frame, which may lie after the point the seek
    // counts from; without the offset the clip would begin a frame (or more) early.
    const StreamStarts starts = probe_stream_starts(job, clip_path);
    const double seek = video_seek_seconds(range.start, fps, starts);
    std::vector<std::string> args = {
        "ffmpeg", "-y",     "-ss", format_seconds(seek), "-t", format_seconds(range.duration),
        "-i",     clip_path};
    const std::vector<std::string> x264 = x264_args();
    args.insert(args.end(), x264.begin(), x264.end());
    args.insert(args.end(), {"-an", "-movflags", "+faststart", output_path});
    if (seek_needs_decoding(seek, starts)) args = seek_by_decoding(args);
    return args;
}

ProcessResult _trim_clip_to_file(JobContext& job, const std::string& clip_path, double start_frame,
                                 double end_frame, double fps, const std::string& output_path,
                                 const WorkSink& work) {
    const SecondsRange range = frames_to_seconds(start_frame, end_frame, fps);
    const std::vector<std::string> args =
        _trim_args(job, clip_path, start_frame, end_frame, fps, output_path);
    // The clip keeps the source's rate.
    return run_checked(job, args,
                       {.progress = work,
                        .progress_seconds = range.duration,
                        .progress_frames = range.duration * fps});
}

}  // namespace brindo
