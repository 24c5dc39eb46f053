// The check that stands between an encoder run and a job's "done": ffmpeg can exit 0 after
// failing to write (a full disk loses the index at the end of the file), so the file itself is
// opened and measured.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "engine/analysis/analysis.hpp"
#include "engine/sys/process.hpp"

namespace brindo {

inline constexpr const char* MSG_BROKEN_OUTPUT =
    "El video generado esta incompleto o danado -- no se pudo terminar el render";
inline constexpr const char* MSG_BROKEN_TRIM =
    "El clip recortado esta incompleto o danado -- no se pudo preparar el clip";
inline constexpr const char* MSG_DISK_FULL_OUTPUT =
    "No queda espacio en el disco de la carpeta de renders -- el video no se pudo escribir";
inline constexpr const char* MSG_DISK_FULL_TEMP =
    "No queda espacio en el disco de la carpeta temporal -- el clip recortado no se pudo "
    "escribir";

// A length may differ from the computed one by this many frames (rounding at piece edges).
inline constexpr double LENGTH_TOLERANCE_FRAMES = 2.0;

// A file an encoder was to make that is missing, unreadable, without video or of the wrong
// length. The first line is the user's message; the lines after it (what was wrong, the
// encoder's last lines) are for the trace.
class BrokenVideoError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

enum class VideoRole { output, trimmed_clip };

// Throws BrokenVideoError unless `file` opens as a video, its first frame decodes and it holds
// the frames of `expected_seconds` at `frame_rate` within LENGTH_TOLERANCE_FRAMES. Without a
// rate the file's own is used (a joined file's container rate can be off, so the jobs pass the
// rate they rendered at). `encoder_log` is the standard error of the run that wrote it.
void require_good_video(const std::filesystem::path& file, double expected_seconds,
                        std::optional<double> frame_rate, const std::string& encoder_log,
                        VideoRole role);

// Throws BrokenVideoError unless the trimmed clip `file`, cut from `duration` seconds of
// `source` that start `start` seconds after its first frame, opens, decodes and holds the
// range's pictures. The trim is a constant-rate copy: it runs from the range's first picture
// through its last one on its own frame grid, and then holds the last one for up to about the
// widest gap between the source's pictures (on variable-rate material that can run a few
// frames past the range's end). Without a readable picture list the container's length of
// the range is the measure, within LENGTH_TOLERANCE_FRAMES.
void require_complete_trim(JobContext& job, const std::filesystem::path& file,
                           const std::string& source, double start, double duration,
                           const std::string& encoder_log);

// Sentences for encoder runs that fail for a reason the checks before them could not see.
inline constexpr const char* MSG_TRIM_FAILED =
    "No se pudo recortar el clip -- revisa que el archivo se reproduzca bien en el editor";
inline constexpr const char* MSG_SPEED_UP_FAILED =
    "No se pudo acelerar el clip -- revisa que el archivo se reproduzca bien en el editor";
inline constexpr const char* MSG_RAMP_RENDER_FAILED =
    "No se pudo generar el video con rampas -- si el clip o algun tramo marcado dura muy pocos "
    "cuadros, proba con uno mas largo";

// Called inside the handler of `failure`, an encoder run that read `source` and wrote `file`:
// BrokenVideoError with the disk message when the disk is full; for a non-zero exit, a
// JobFailure saying `source` is no readable video when it holds no video stream, otherwise a
// JobFailure with `sentence`; any other failure (the watchdog's, which says what happened
// already) is rethrown. The run's text is the detail of each.
[[noreturn]] void throw_encoder_failure(JobContext& job, const std::string& source,
                                        const std::filesystem::path& file,
                                        const ProcessError& failure, VideoRole role,
                                        const char* sentence);

// The user's sentence for an encoder stopped after `seconds` without a sign of life.
std::string silent_encoder_sentence(double seconds);

// How long [start, start + duration) of `source` really is: shorter when the source ends
// before the range does (as far as the container tells).
double available_seconds(JobContext& job, const std::string& source, double start, double duration);

// read_video_facts() of a file the job only reads, opened once however many steps ask.
std::optional<VideoFacts> source_video_facts(JobContext& job, const std::string& path);

}  // namespace brindo
