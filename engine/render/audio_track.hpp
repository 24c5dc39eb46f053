// The clip's own sound laid under a rendered picture: stretches at normal speed keep their
// audio as it was, stretches at one constant speed are tempo-changed with their pitch kept,
// and stretches whose speed varies are muted, with short fades into and out of the silence,
// or, on request, played along their own time map (ramp_sound.hpp).
#pragma once

#include <string>
#include <vector>

#include "engine/render/assembly.hpp"

namespace brindo {

// How long the sound takes to fade out before a muted stretch and back in after it: long
// enough to avoid a click, short enough not to smear what plays around it.
inline constexpr double MUTE_FADE_SECONDS = 0.03;

// The fade out and back in at every other join of the sound: a few milliseconds, enough that
// the wave never jumps from one sample to the next, too short to be heard as a gap.
inline constexpr double JOIN_FADE_SECONDS = 0.005;

// How much further than its own stretch a stretch's sound is read, to fill a picture that
// lasts a little longer (frame rounding is at most a frame or two).
inline constexpr double JOIN_MARGIN_SECONDS = 0.1;

// How long two neighbouring stretches overlap, one fading out as the other fades in, when
// ramps keep their sound: the sound runs on through every join without a dip.
inline constexpr double JOIN_CROSSFADE_SECONDS = 0.005;

enum class AudioPlay { keep, tempo, mute, stretch };

// A fixed point of a stretched stretch's sound: the source moment, in seconds from the
// stretch's source start, that plays at `output` seconds from the stretch's output start.
struct SoundKey {
    double source = 0;
    double output = 0;
    friend bool operator==(const SoundKey&, const SoundKey&) = default;
};

// One stretch of the output's sound, from seconds [source_start, source_end) of the clip's
// range, lasting `output_seconds` in the output (the length of the picture it plays under;
// the sound is cut or padded with silence to it).
struct AudioPiece {
    AudioPlay play = AudioPlay::keep;
    double source_start = 0;
    double source_end = 0;
    double speed = 1.0;  // tempo pieces only
    double output_seconds = 0;
    std::vector<SoundKey> keys{};  // stretch pieces only, rising in both columns
    friend bool operator==(const AudioPiece&, const AudioPiece&) = default;
};

// The sound of an assembly's segments (measured, in output order) for a clip at `fps`:
// normal segments keep theirs, fast segments play theirs at the segment's speed, ramps are
// muted.
std::vector<AudioPiece> audio_pieces_of(const std::vector<JoinedSegment>& segments, double fps);

// Writes to `out_path` (an MP4) the picture of `video_path`, copied, with the sound of
// `pieces` made from the audio that plays with the `duration_seconds` from `start_seconds` of
// `source_path`, whose first sample goes with the range's first frame. Stretch pieces are
// made by the rubberband program and every join is then a crossfade of
// JOIN_CROSSFADE_SECONDS. Returns false and
// writes nothing when the source has no audio. Throws ProcessError when the encoder fails,
// also on reading the sound of a source that has some.
bool mux_clip_audio(JobContext& job, const std::string& video_path, const std::string& source_path,
                    double start_seconds, double duration_seconds,
                    const std::vector<AudioPiece>& pieces, const std::string& out_path);

}  // namespace brindo
