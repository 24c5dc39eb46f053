// The pure steps of stretching a ramp's sound that tests check directly.
#pragma once

#include <string>
#include <vector>

#include "engine/render/audio_track.hpp"

namespace brindo {

// The keys lengthened by `extra_seconds` of output past the last one, at the speed of the
// last stretch between keys (the sound that follows the piece, for the crossfade at its join).
std::vector<SoundKey> extend_keys(const std::vector<SoundKey>& keys, double extra_seconds);

// The rubberband program's key-frame map: one "source output" line per key, in samples at
// `sample_rate`, rounded to whole samples; keys that would not rise strictly in both columns
// after rounding are left out, as is the key at 0 (the map starts there anyway).
std::string timemap_text(const std::vector<SoundKey>& keys, int sample_rate);

// The rubberband run: R2 engine, offline, quiet, the map, the total output seconds.
std::vector<std::string> rubberband_args(const std::string& map_path, double output_seconds,
                                         const std::string& in_wav, const std::string& out_wav);

}  // namespace brindo
