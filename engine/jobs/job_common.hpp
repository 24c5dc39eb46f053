// What the uniform speed-up job and the ramp job share: the user-facing failure, body field
// access, the renders folder, output names and reservations, and the trimmed clip.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "engine/base/json_text.hpp"
#include "engine/sys/job_context.hpp"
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

// A failure the user can cause and mend that still reaches the user with a trace: the first
// line of its message is a Spanish sentence that says what happened and what to do, the lines
// after it the technical detail (the command, the encoder's last lines) for the trace only.
// Like the path and rate checks it replaced it is an invalid_argument: the input is at fault,
// and hosts that map exception kinds (the Resolve module's ValueError) see the kind they saw.
class JobFailure : public std::invalid_argument {
  public:
    JobFailure(const std::string& sentence, const std::string& detail);
};

inline constexpr const char* MSG_EMPTY_CLIP_PATH =
    "clip_file_path vacio -- no se pudo obtener la ruta del archivo del clip";

// The sentences of JobFailure; those ending in ": " are followed by the path they name.
inline constexpr const char* MSG_NOT_A_VIDEO = "El archivo no es un video que se pueda leer: ";
inline constexpr const char* MSG_CLIP_NOT_FOUND =
    "No se encontro el archivo del clip (puede que se haya movido o borrado): ";
inline constexpr const char* MSG_CLIP_IS_FOLDER =
    "La ruta del clip es una carpeta, no un archivo de video: ";
inline constexpr const char* MSG_CLIP_NOT_LOCAL =
    "La ruta del clip no es la de un archivo de este equipo: ";
inline constexpr const char* MSG_FPS_ZERO = "La velocidad de cuadros del clip no puede ser 0";
inline constexpr const char* MSG_FPS_OUT_OF_RANGE =
    "La velocidad de cuadros del clip tiene que estar entre 0.01 y 10000";
inline constexpr const char* MSG_EMPTY_RANGE =
    "El rango del clip no tiene cuadros: el cuadro final tiene que estar despues del inicial";
inline constexpr const char* MSG_RANGE_OUTSIDE_MEDIA =
    "El rango pedido esta fuera del archivo de video";
inline constexpr const char* MSG_RANGE_BEFORE_MEDIA =
    "El rango del clip empieza antes del principio del archivo de video";
inline constexpr const char* MSG_RENDERS_DIR_BLOCKED =
    "No se pudo crear la carpeta de renders -- revisa que no haya un archivo con ese nombre y "
    "que se pueda escribir ahi: ";
inline constexpr const char* MSG_NAME_TOO_LONG =
    "El nombre del video es demasiado largo para el disco -- elegi un nombre mas corto";
inline constexpr const char* MSG_NAME_REFUSED =
    "No se pudo crear el video con ese nombre en la carpeta de renders -- proba con otro "
    "nombre: ";

// Source frame rates a job accepts: beyond them the seconds of a range make no sense to the
// encoder (a range rounds to no time at all, or to more time than any file holds).
inline constexpr double MIN_SOURCE_FPS = 0.01;
inline constexpr double MAX_SOURCE_FPS = 10000.0;

// Body field access with the jobs' error rules; an absent optional field reads as null.
const Json& required_field(const Json& body, const char* name);
Json optional_field(const Json& body, const char* name);
double number_value(const Json& value, const char* name);

// The clip path of a job body: the user message when it is absent or empty, a failure when it
// is not text.
std::string clip_path_text(const Json& clip_path);

// Fails with a JobFailure unless `path` is an absolute path to an existing regular file: the
// encoder would otherwise read URLs or protocol specs such as "concat:" as input.
void require_local_file(const std::string& path);

// The folder renders land in, from the user's home folder: ~/Videos/Talvora Brindo
// (~/Movies/Talvora Brindo on macOS). Fixed the first time it is asked for.
const std::filesystem::path& RENDERS_DIR();
std::filesystem::path renders_dir_for_home(const std::filesystem::path& home);

// Removes / \ : * ? " < > | and control characters (NUL included), then white space (Unicode
// sense) at both ends.
std::string _sanitize_filename(const std::string& name);

// The user's sentence for a cancelled job, stored as its record's error.
inline constexpr const char* MSG_JOB_CANCELLED = "Trabajo cancelado";

// A new output file "{prefix}{base}_{seconds}.mp4" in `dir` (created when missing), or with
// "_2", "_3", ... before the extension when that name is taken; ApplyError once 1,000 names
// are taken, a JobFailure when the folder or the name is refused. The final name is created
// empty and exclusively, so two jobs never share an output path; encoders write to a
// temporary name beside it ("{final stem}-part-{16 hex}.mp4"), which takes the final name in
// one rename only when the job publishes it, after every check passed. Cancel, failure or the
// program's stop remove the temporary file, and an empty reservation goes too, so the renders
// folder only ever gains complete renders.
class OutputReservation {
  public:
    OutputReservation(JobContext& job, const std::filesystem::path& dir, const std::string& prefix,
                      const std::string& base);
    ~OutputReservation();
    OutputReservation(const OutputReservation&) = delete;
    OutputReservation& operator=(const OutputReservation&) = delete;
    // The final name, as the record reports it.
    const std::filesystem::path& path() const { return path_; }
    std::string text() const;  // UTF-8
    // Where the encoders write until the job publishes.
    const std::filesystem::path& work_path() const { return work_; }
    std::string work_text() const;  // UTF-8
    // A further temporary name beside the final one, held by the job like the first.
    std::filesystem::path another_work_path() const;
    // Puts the finished file in place: the job's point of no return. CancelledError when the
    // job was cancelled first; afterwards a cancel leaves the job done.
    void publish();
    // Removes what the encoders wrote: for an output found broken.
    void discard();

  private:
    JobContext& job_;
    std::filesystem::path path_;
    std::filesystem::path work_;
    bool published_ = false;
    // Held while the job runs, so a cancel or the program's stop removes them.
    std::optional<LiveEntry> reservation_live_;
    std::optional<LiveEntry> work_live_;
};

// The {base} of an output name: the cleaned custom name when one is given (a true value),
// otherwise the clip file's name without folder and last extension.
std::string output_base(const std::string& clip_path, const Json& custom_name);

// Start and duration in seconds of frames [start_frame, end_frame) at `fps`. A JobFailure
// for a rate outside MIN_SOURCE_FPS..MAX_SOURCE_FPS (or zero) and for a range without frames.
struct SecondsRange {
    double start = 0;
    double duration = 0;
};
SecondsRange frames_to_seconds(double start_frame, double end_frame, double fps);

// The trim's encoder command: the range from the source's first video frame, re-encoded to
// `output_path` without sound.
std::vector<std::string> _trim_args(JobContext& job, const std::string& clip_path,
                                    double start_frame, double end_frame, double fps,
                                    const std::string& output_path);
// Re-encodes the source range as H.264 without audio into `output_path`; returns the run.
// Frames are counted from the source's first video frame, wherever its timestamps begin.
// The encoder's progress goes to `work` (0 to 1).
ProcessResult _trim_clip_to_file(JobContext& job, const std::string& clip_path, double start_frame,
                                 double end_frame, double fps, const std::string& output_path,
                                 const WorkSink& work = {});

}  // namespace brindo
