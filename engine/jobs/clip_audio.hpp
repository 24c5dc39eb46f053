// The clip's own sound under a finished render, for the jobs whose body asks for it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/base/json_text.hpp"
#include "engine/jobs/job_common.hpp"
#include "engine/render/audio_track.hpp"

namespace brindo {

// Whether a job body asks for sound: its optional "audio" field is true by the bodies' truth
// rule. Without it a render stays silent, as it always was.
bool wants_audio(const Json& body);

// The sound of a range of `source_seconds` played at one `speed` under the whole of the
// finished `render` at `rate` (measured, since frame rounding makes it a little longer or
// shorter; without a rate the file's own counts).
AudioPiece constant_speed_audio(double source_seconds, double speed, const std::string& render,
                                std::optional<double> rate);

// The notice of a job whose sound could not be made: its video is delivered without it.
inline constexpr const char* MSG_SOUND_DROPPED =
    "No se pudo agregar el sonido: el video se entrego sin sonido";

// Gives the render in `output` the sound of `pieces`, taken from the clip's source range
// `range` of `source_path`. The picture with its sound is written beside the output, checked
// (`expected_seconds` at `rate`, as the render itself was) and only then takes the place of the
// output's temporary render in one step. A source without audio leaves the render as it is.
// The finished video never fails for its sound: when the sound cannot be made (the encoder
// fails on it, the file with it does not check out) the render stays as it was, silent, and
// the result is false. A cancel still ends the job.
bool add_clip_audio(JobContext& job, const OutputReservation& output,
                    const std::string& source_path, const SecondsRange& range,
                    const std::vector<AudioPiece>& pieces, double expected_seconds,
                    std::optional<double> rate);

// Appends `sentence` to the result record's "avisos", the list of short sentences on what a
// job did differently from what was asked, making the list (as the record's last key) when
// the record has none.
void add_notice(Json& record, const std::string& sentence);

}  // namespace brindo
