// The sound of a ramp played along the ramp's own time map: every moment of the source's
// audio lands where the frame that shows it lands, with its pitch kept, by the Rubber Band
// program (a child process, as the encoder is).
#pragma once

#include <string>
#include <vector>

#include "engine/render/assembly.hpp"
#include "engine/render/audio_track.hpp"

namespace brindo {

// The sample rate every stretched piece is cut to, so that its key-frame map can count
// samples without reading the source's rate.
inline constexpr int STRETCH_SAMPLE_RATE = 48000;

// The key frames of a ramp's sound for the segment frames [start_frame, end_frame) of a clip at
// `fps`, rendered at `output_rate` into `output_seconds` (its measured length): one key at every
// output frame, the source moment that frame shows (the same clock that places the region's
// frames), then the segment's end on the output's end. Seconds count from the segment's start;
// both columns rise strictly.
std::vector<SoundKey> ramp_sound_keys(const Ramp& ramp, long long start_frame, long long end_frame,
                                      double fps, double slow_speed, double fast_speed,
                                      double output_seconds, double output_rate);

// audio_pieces_of, with every ramp's sound stretched along its time map instead of muted.
// `ramps` and the speeds are the plan's; the output plays at `output_rate`.
std::vector<AudioPiece> stretched_audio_pieces_of(const std::vector<JoinedSegment>& segments,
                                                  double fps, const std::vector<Ramp>& ramps,
                                                  double slow_speed, double fast_speed,
                                                  double output_rate);

// Makes `out_wav`: `piece`'s sound (a stretch piece) cut from `range_wav` and played along its
// keys by the rubberband program (R2 engine, offline, pitch kept), lasting the piece's output
// length plus `extra_seconds` of what follows. Cancellable; throws ProcessError when a child
// fails or cannot be started.
void stretch_piece_sound(JobContext& job, const std::string& range_wav, const AudioPiece& piece,
                         double extra_seconds, const std::string& out_wav);

}  // namespace brindo
