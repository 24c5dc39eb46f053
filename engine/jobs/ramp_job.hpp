// The ramp job: from a clip and the user's choices to a re-timed render with slow-motion
// (or fast-burst) ramps, optional fast stretches, and where all of them lie in the new file.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "engine/analysis/shots.hpp"
#include "engine/base/json_text.hpp"
#include "engine/sys/job_context.hpp"

namespace brindo {

inline constexpr double MIN_VISIBLE_FAST_SECONDS = 0.15;

inline constexpr const char* MSG_MANUAL_RANGE =
    "El 'Fin' de la posicion manual tiene que ser mayor que el 'Inicio'";
inline constexpr const char* MSG_CLIP_TOO_SHORT = "El clip es demasiado corto";
inline constexpr const char* MSG_NO_MARKERS =
    "No se encontraron marcadores en este clip -- pon\xc3\xa9 dos marcadores azules (inicio y "
    "fin) para cada rampa lenta, o dos rojos para un tramo de camara rapida";
inline constexpr const char* MSG_TOO_SHORT_FOR_MOTION =
    "El clip es demasiado corto para analizar movimiento";
inline constexpr const char* MSG_NO_MOMENT =
    "No se encontro ningun momento de accion destacado en este clip";
// Followed by the format's name (or the JSON text given for it), a quote and the formats.
inline constexpr const char* MSG_UNKNOWN_TIMELINE_FORMAT =
    "No se puede exportar la timeline en el formato '";

inline constexpr const char* MSG_BAD_RAMP_SOUND =
    "El campo 'audio_rampas' tiene que ser \"silencio\" o \"estirar\"";
inline constexpr const char* MSG_BAD_BEAT_LOCK = "El campo 'al_pulso' tiene que ser true o false";

// What the sound does inside the ramps of a render with sound: muted ("silencio"), or
// stretched along each ramp's time map so every sound plays with its frame ("estirar").
enum class RampSound { silence, stretch };

// The ramp job's body values, after the required fields were checked and the defaults applied.
struct RampJobParams {
    Json clip_file_path;  // text; null or "" fails with the user message
    double source_start_frame = 0;
    double source_end_frame = 0;
    double source_fps = 0;
    Json slow_intensity;  // a number, kept as received for the Turbo request
    double smoothness = 0;
    bool contrast = false;
    std::optional<double> manual_start_pct;
    std::optional<double> manual_end_pct;
    Json custom_name;
    bool alternate_rhythm = false;
    Json fast_intensity;  // a number, or null when absent
    bool turbo = false;
    Json activation_code;                      // only its truth and text matter
    std::optional<std::string> mode = "AUTO";  // absent: a name no preset has (null, a number)
    std::optional<std::vector<FrameRange>> marker_slow_ranges;
    std::optional<std::vector<FrameRange>> marker_fast_ranges;
    // Curve-shape names by marker ramp; an entry that is not text keeps its JSON text, which
    // is no shape's name, so the ramp fails when it is rendered.
    std::optional<std::vector<std::string>> ramp_curves;
    // Stop after planning: the record the render would give, with `render_path` null.
    bool solo_plan = false;
    bool audio = false;  // the render carries the clip's own sound
    // The record also holds "detalle": the analysis, cuts, ramps and fast stretches in frames
    // of the clip, for a panel that draws the plan.
    bool detalle = false;
    // Timeline files to write beside the render, by format name ("mlt", "xmeml", "fcpxml"),
    // each once, in the order asked.
    std::vector<std::string> exportar;
    RampSound audio_rampas = RampSound::silence;
    // MUSIC mode: every slow core is moved to start on a beat of the clip's sound.
    bool al_pulso = false;
};

// Marker ranges that did not fit the trimmed clip as they came.
struct MarkerClamps {
    bool cut_at_start = false;
    bool cut_at_end = false;
    bool dropped = false;  // wholly outside the clip
};

// What the choice of moments leaves for planning, rendering and the report.
struct PeakSelection {
    double fps = 0;  // the trimmed clip's, as the analysis measured it
    long long total_frames = 0;
    std::vector<FrameRange> shot_ranges;
    std::vector<FrameRange> peaks;
    // Marker mode: the curve shape of each peak, when a marker range outside the clip was
    // dropped and the shapes had to follow their ranges; absent otherwise.
    std::optional<std::vector<std::string>> marker_curves;
    MarkerClamps marker_clamps;  // of the slow marker ranges
    std::vector<FrameRange> ai_fast_segments;
    bool used_ai = false;
    bool no_audio_fallback = false;
    Json credits_remaining = nullptr;
    std::vector<double> raw_curve;  // analysed mode only
    std::vector<int> sample_indices;
    std::vector<bool> is_cut;
    bool variable_frame_rate = false;  // the source range's frames last unequal times
    // With "al_pulso" in MUSIC mode: the beats of the clip's sound, seconds of the trimmed
    // clip (empty without usable sound); absent otherwise.
    std::optional<std::vector<double>> beats;
};

// The ramp job's body fields, one list for every caller that names them (the body reader, the
// Resolve module, tests): the six required ones in the order they are read, then the optional
// ones, read after them in this order.
inline constexpr std::array<const char*, 6> RAMP_JOB_REQUIRED_FIELDS = {
    "clip_file_path", "source_start_frame", "source_end_frame",
    "source_fps",     "slow_intensity",     "smoothness"};
const std::vector<std::string>& ramp_job_optional_fields();

// Reads a ramp job body: the six required fields first, in order (the first one missing
// fails naming it), then the optional ones; values of the wrong type fail with a trace.
RampJobParams ramp_params_from_body(const Json& body);

// Runs the whole ramp job and returns its result record.
Json generate_ramp_for_clip(JobContext& job, const RampJobParams& params);

}  // namespace brindo
