// Clip jobs: what the uniform speed-up job and the ramp job share (the user-facing failure,
// the renders folder, output names, the trimmed clip) and the job dispatch by body.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "engine/base/json_text.hpp"

namespace brindo {

// A failure whose message is meant for the user as it stands (Spanish, no trace).
class ApplyError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A required body field that is missing; the message is the field's name in quotes.
class MissingFieldError : public std::runtime_error {
  public:
    explicit MissingFieldError(const std::string& field) : std::runtime_error("'" + field + "'") {}
};

inline constexpr const char* MSG_EMPTY_CLIP_PATH =
    "clip_file_path vacio -- no se pudo obtener la ruta del archivo del clip";

// The folder renders land in, from the user's home folder: ~/Videos/Talvora Brindo
// (~/Movies/Talvora Brindo on macOS). Fixed the first time it is asked for.
const std::filesystem::path& RENDERS_DIR();
std::filesystem::path renders_dir_for_home(const std::filesystem::path& home);

// Removes / \ : * ? " < > | and then white space (Unicode sense) at both ends.
std::string _sanitize_filename(const std::string& name);

// The {base} of an output name: the cleaned custom name when one is given (a true value),
// otherwise the clip file's name without folder and last extension.
std::string _output_base(const std::string& clip_path, const Json& custom_name);

// Creates `path` as a new empty file; false when something already has that name.
bool _create_new_file(const std::filesystem::path& path);

// Creates `dir` and reserves a new file "{prefix}{base}_{seconds}.mp4" in it, or with "_2",
// "_3", ... before the extension when that name is taken. The file is created empty and
// exclusively, so two jobs never share an output path.
std::filesystem::path _reserve_output_path(const std::filesystem::path& dir,
                                           const std::string& prefix, const std::string& base);

// Removes an output reservation that no encoder wrote to (after a failed job).
void _release_empty_output(const std::filesystem::path& path);

// The clip path of a job body: the user message when it is absent or empty, a failure when it
// is not text.
std::string _clip_path_text(const Json& clip_path);

// Fails with a clear message unless `path` is an absolute path to an existing regular file:
// the encoder would otherwise read URLs or protocol specs such as "concat:" as input.
void _require_local_file(const std::string& path);

// Start and duration in seconds of frames [start_frame, end_frame) at `fps`.
struct SecondsRange {
    double start = 0;
    double duration = 0;
};
SecondsRange _frames_to_seconds(double start_frame, double end_frame, double fps);

// Re-encodes the source range as H.264 without audio into `output_path`.
void _trim_clip_to_file(const std::string& clip_path, double start_frame, double end_frame,
                        double fps, const std::string& output_path);

// The uniform speed-up job; returns the path of the rendered file.
std::string generate_hyperlapse_for_clip(const Json& clip_path, const Json& start_frame,
                                         const Json& end_frame, const Json& fps, const Json& speed,
                                         const Json& custom_name);

// Runs the clip job a request body asks for and returns its result record.
Json run_clip_job(const Json& body);

// Body field access with the job's error rules; an absent optional field reads as null.
const Json& _required_field(const Json& body, const char* name);
Json _optional_field(const Json& body, const char* name);
double _number_value(const Json& value, const char* name);

}  // namespace brindo
