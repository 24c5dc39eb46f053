/*
 * Runs a clip job from a JSON body: run_clip_job sends it to the uniform speed-up or to the ramp
 * job. The speed-up path checks the clip text, reserves an empty output file, turns frames into
 * seconds, checks that the source exists and hands the reserved path to the renderer. A failure
 * after the reservation removes the file if it is still empty, then travels on to the caller.
 */
#include "engine/jobs/resolve_apply.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "engine/sys/paths.hpp"
#include "engine/sys/process.hpp"
#include "engine/jobs/ramp_job.hpp"
#include "engine/render/speed_up.hpp"
#include "engine/base/steps.hpp"

namespace brindo {
namespace fs = std::filesystem;

namespace {

// Zero-width characters such as U+200B are outside these ranges, so they count as part of a name
// and are not trimmed.
bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

// Byte length of the UTF-8 sequence starting with `lead` (1 for stray bytes).
std::size_t sequence_length(unsigned char lead) {
    // The high bits of the lead byte give the length: 0xE3 & 0xF0 is 0xE0, so 3. A continuation
    // byte such as 0x80 matches no mask and counts as 1, so a scan over broken text still moves
    // forward.
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;
}

// Needs i + len within the string. The length bits of the lead are masked off and each following
// byte adds six bits: E3 80 80 gives 3 << 12, which is U+3000.
char32_t decode_at(const std::string& s, std::size_t i, std::size_t len) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    switch (len) {
        case 2:
            return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        case 3:
            return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        case 4:
            return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) |
                   (b(3) & 0x3F);
        default:
            return b(0);
    }
}

}  // namespace

std::filesystem::path renders_dir_for_home(const std::filesystem::path& home) {
#ifdef __APPLE__
    return home / "Movies" / "Talvora Brindo";
#else
    return home / "Videos" / "Talvora Brindo";
#endif
}

const std::filesystem::path& RENDERS_DIR() {
    // Without a home folder the renders go under the working directory of the first call.
    static const fs::path dir = renders_dir_for_home(home_folder().value_or(fs::current_path()));
    return dir;
}

std::string _sanitize_filename(const std::string& name) {
    std::string kept;
    for (char c : name) {
        // strchr also finds the string's terminator, so the second test is what keeps a NUL byte.
        // Comparing bytes cannot split a character, because bytes of multi-byte UTF-8 sequences
        // are all above the ASCII range.
        if (std::strchr("/\\:*?\"<>|", c) == nullptr || c == '\0') kept += c;
    }
    // Split into code points so that multi-byte spaces (U+3000, ...) are trimmed too.
    std::size_t begin = 0;
    std::size_t end = kept.size();
    std::size_t first_kept = kept.size();
    std::size_t last_kept_end = 0;
    for (std::size_t i = 0; i < end;) {
        std::size_t len = sequence_length(static_cast<unsigned char>(kept[i]));
        // A sequence cut short by the end of the text is taken as one byte, so decode_at does not
        // read past it.
        if (i + len > end) len = 1;
        if (!is_unicode_space(decode_at(kept, i, len))) {
            // The value kept.size() stands for "nothing but spaces so far", so only the first
            // other character sets it.
            if (first_kept == kept.size()) first_kept = i;
            // Moves on at each non-space, so inner spaces survive: " a b " ends with first_kept 1
            // and last_kept_end 4, giving "a b".
            last_kept_end = i + len;
        }
        i += len;
    }
    // A name made only of spaces and removed characters ends up empty; the output name then has
    // just the prefix and the time.
    if (first_kept == kept.size()) return "";
    begin = first_kept;
    return kept.substr(begin, last_kept_end - begin);
}

std::string _output_base(const std::string& clip_path, const Json& custom_name) {
    if (json_truthy(custom_name)) {
        // A value that counts as true but is not text is refused, not converted.
        if (!custom_name.is_string()) throw std::invalid_argument("custom_name must be text");
        return _sanitize_filename(custom_name.get<std::string>());
    }
    // Only the last extension goes: "clip.final.mov" gives "clip.final".
    return path_to_utf8(path_from_utf8(clip_path).stem());
}

// The "x" mode makes the open fail when the file exists, so the test and the creation are one step
// and two processes cannot both win a name.
bool _create_new_file(const fs::path& path) {
#ifdef _WIN32
    std::FILE* f = _wfopen(path.c_str(), L"wbx");
#else
    std::FILE* f = std::fopen(path.c_str(), "wbx");
#endif
    if (f) {
        std::fclose(f);
        return true;
    }
    // Only a taken name returns false. Any other error must throw, or the endless loop in
    // _reserve_output_path would retry a folder it cannot write to forever.
    if (errno == EEXIST) return false;
    throw std::system_error(errno, std::generic_category(), "cannot create " + path_to_utf8(path));
}

std::filesystem::path _reserve_output_path(const std::filesystem::path& dir,
                                           const std::string& prefix, const std::string& base) {
    fs::create_directories(dir);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    std::string stem = prefix;
    stem.append(base).append("_").append(std::to_string(seconds));
    // The first try has no number: base "clip" at second 1700000000 gives "clip_1700000000.mp4"
    // after the prefix, then "clip_1700000000_2.mp4". The loop ends by creating a file or by an
    // exception.
    for (int n = 1;; ++n) {
        std::string name = stem;
        if (n > 1) name.append("_").append(std::to_string(n));
        const fs::path candidate = dir / path_from_utf8(name.append(".mp4"));
        if (_create_new_file(candidate)) return candidate;
    }
}

std::string _clip_path_text(const Json& clip_path) {
    if (clip_path.is_null() || (clip_path.is_string() && clip_path.get<std::string>().empty())) {
        throw ApplyError(MSG_EMPTY_CLIP_PATH);
    }
    if (!clip_path.is_string()) throw std::invalid_argument("clip_file_path must be text");
    return clip_path.get<std::string>();
}

void _release_empty_output(const fs::path& path) {
    std::error_code ec;
    // Errors go to ec instead of being thrown, because this runs while another failure is being
    // handled and must not replace it. When the size cannot be read, the file stays.
    if (fs::is_regular_file(path, ec) && fs::file_size(path, ec) == 0 && !ec) fs::remove(path, ec);
}

void _require_local_file(const std::string& path) {
    const fs::path p = path_from_utf8(path);
    std::error_code ec;
    if (!p.is_absolute() || !fs::is_regular_file(p, ec)) {
        throw std::invalid_argument("clip_file_path no es un archivo local existente: " + path);
    }
}

SecondsRange _frames_to_seconds(double start_frame, double end_frame, double fps) {
    // Dividing doubles by zero would give infinity or NaN without an error, and that would reach
    // the encoder's arguments. With a valid rate, frames 60 to 150 at 30 give start 2 and duration
    // 3.
    if (fps == 0.0) throw std::domain_error("division by zero: source_fps is 0");
    return {start_frame / fps, (end_frame - start_frame) / fps};
}

void _trim_clip_to_file(const std::string& clip_path, double start_frame, double end_frame,
                        double fps, const std::string& output_path) {
    const SecondsRange range = _frames_to_seconds(start_frame, end_frame, fps);
    // Placed before -i, -ss and -t apply to the source, so only the range is read. -y lets the
    // encoder write over a file already at the output path.
    run_checked({"ffmpeg",     "-y",
                 "-ss",        format_seconds(range.start),
                 "-t",         format_seconds(range.duration),
                 "-i",         clip_path,
                 "-c:v",       "libx264",
                 "-preset",    "fast",
                 "-crf",       "16",
                 "-pix_fmt",   "yuv420p",
                 "-an",        "-movflags",
                 "+faststart", output_path});
}

std::string generate_hyperlapse_for_clip(const Json& clip_path, const Json& start_frame,
                                         const Json& end_frame, const Json& fps, const Json& speed,
                                         const Json& custom_name) {
    StepScope step("speed-up job");
    const std::string path = _clip_path_text(clip_path);

    fs::path output;
    {
        StepScope naming("make output name");
        output = _reserve_output_path(RENDERS_DIR(), "vimbal_hyperlapse_",
                                      _output_base(path, custom_name));
    }
    // From here the reserved file exists, so the checks on numbers, speed and source sit inside
    // the try as well: a bad value must not leave an empty file behind.
    try {
        const SecondsRange range = _frames_to_seconds(
            _number_value(start_frame, "source_start_frame"),
            _number_value(end_frame, "source_end_frame"), _number_value(fps, "source_fps"));
        if (!speed.is_number()) throw std::invalid_argument("hyperlapse_speed must be a number");
        _require_local_file(path);
        StepScope render("render speed-up");
        render_speed_up(path, range.start, range.duration, speed, path_to_utf8(output), fps);
    } catch (...) {
        // A partly written file has a size above zero and therefore stays.
        _release_empty_output(output);
        throw;
    }
    return path_to_utf8(output);
}

// The returned reference points into `body`, so the body must outlive it.
const Json& _required_field(const Json& body, const char* name) {
    if (!body.is_object()) throw std::invalid_argument("job body must be a JSON object");
    const auto it = body.find(name);
    if (it == body.end()) throw MissingFieldError(name);
    return *it;
}

// Returns a copy, since the null for an absent field has no place in the body to refer to.
Json _optional_field(const Json& body, const char* name) {
    const auto it = body.find(name);
    return it == body.end() ? Json(nullptr) : *it;
}

double _number_value(const Json& value, const char* name) {
    if (!value.is_number()) throw std::invalid_argument(std::string(name) + " must be a number");
    return value.get<double>();
}

namespace {

Json speed_up_job(const Json& body) {
    // The order of these lookups decides which field is named when several are missing.
    const Json& clip = _required_field(body, "clip_file_path");
    const Json& start = _required_field(body, "source_start_frame");
    const Json& end = _required_field(body, "source_end_frame");
    const Json& fps = _required_field(body, "source_fps");
    const Json& speed = _required_field(body, "hyperlapse_speed");
    const std::string path = generate_hyperlapse_for_clip(clip, start, end, fps, speed,
                                                          _optional_field(body, "custom_name"));
    Json result = Json::object();
    result["render_path"] = path;
    // One constant speed has no separate segments, so both lists are present but empty.
    result["ramps"] = Json::array();
    result["fast_segments"] = Json::array();
    return result;
}

Json ramp_job(const Json& body) {
    return generate_ramp_for_clip(ramp_params_from_body(body));
}

}  // namespace

Json run_clip_job(const Json& body) {
    StepScope step("clip job");
    // Tested before the optional field is looked up, so that a body of another type fails with
    // this message.
    if (!body.is_object()) throw std::invalid_argument("job body must be a JSON object");
    return json_truthy(_optional_field(body, "hyperlapse_only")) ? speed_up_job(body)
                                                                 : ramp_job(body);
}

}  // namespace brindo
