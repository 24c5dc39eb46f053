// What the uniform speed-up job and the ramp job share: the user-facing failure, body field
// access, the renders folder, output names and reservations, and the trimmed clip.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "engine/base/json_text.hpp"
#include "engine/sys/live_registry.hpp"
#include "engine/sys/process.hpp"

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

// Body field access with the jobs' error rules; an absent optional field reads as null.
const Json& required_field(const Json& body, const char* name);
Json optional_field(const Json& body, const char* name);
double number_value(const Json& value, const char* name);

// The clip path of a job body: the user message when it is absent or empty, a failure when it
// is not text.
std::string clip_path_text(const Json& clip_path);

// Fails with a clear message unless `path` is an absolute path to an existing regular file:
// the encoder would otherwise read URLs or protocol specs such as "concat:" as input.
void require_local_file(const std::string& path);

// The folder renders land in, from the user's home folder: ~/Videos/Talvora Brindo
// (~/Movies/Talvora Brindo on macOS). Fixed the first time it is asked for.
const std::filesystem::path& RENDERS_DIR();
std::filesystem::path renders_dir_for_home(const std::filesystem::path& home);

// Removes / \ : * ? " < > | and control characters (NUL included), then white space (Unicode
// sense) at both ends.
std::string _sanitize_filename(const std::string& name);

// A new output file "{prefix}{base}_{seconds}.mp4" in `dir` (created when missing), or with
// "_2", "_3", ... before the extension when that name is taken; ApplyError once 1,000 names
// are taken. The file is created empty and exclusively, so two jobs never share an output
// path. Unless the job commits it, the reservation is removed again at the end when nothing
// was written to it.
class OutputReservation {
  public:
    OutputReservation(const std::filesystem::path& dir, const std::string& prefix,
                      const std::string& base);
    ~OutputReservation();
    OutputReservation(const OutputReservation&) = delete;
    OutputReservation& operator=(const OutputReservation&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string text() const;  // UTF-8
    void commit() { committed_ = true; }
    // Removes the file whatever it holds: for an output found broken.
    void discard();

  private:
    std::filesystem::path path_;
    bool committed_ = false;
    // Registered while the job runs, so a cancel or the program's stop removes it when empty.
    std::optional<LiveEntry> live_;
};

// The {base} of an output name: the cleaned custom name when one is given (a true value),
// otherwise the clip file's name without folder and last extension.
std::string output_base(const std::string& clip_path, const Json& custom_name);

// Start and duration in seconds of frames [start_frame, end_frame) at `fps`.
struct SecondsRange {
    double start = 0;
    double duration = 0;
};
SecondsRange frames_to_seconds(double start_frame, double end_frame, double fps);

// Re-encodes the source range as H.264 without audio into `output_path`; returns the run.
// Frames are counted from the source's first video frame, wherever its timestamps begin.
ProcessResult _trim_clip_to_file(const std::string& clip_path, double start_frame, double end_frame,
                                 double fps, const std::string& output_path);

}  // namespace brindo
