// The steps of the onset curve that tests check one by one.
#pragma once

#include <string>
#include <vector>

#include "engine/analysis/beats.hpp"

namespace brindo {

// Spectral flux per audio frame: element 0 is 0, element i the sum of the increases of the
// 513 FFT magnitudes of Hann-windowed frame i over frame i - 1. Frames of ONSET_FRAME_SIZE
// samples start every ONSET_HOP_SIZE samples and lie wholly inside the audio; `samples` must
// hold at least one frame.
std::vector<double> onset_envelope(const std::vector<float>& samples);

// The top FFT bin (about 21.5 Hz each) of the low band: kick drums and bass, up to ~190 Hz.
inline constexpr int LOW_BAND_TOP_BIN = 9;

// onset_envelope and the same flux over bins 1..LOW_BAND_TOP_BIN alone, timed as a beat
// tracker reads them: a step in the sound gives its greatest flux in the frame centred half a
// hop after it, so element i stands for the moment half a hop before frame i's centre.
OnsetTrack onset_track(const std::vector<float>& samples);

// The envelope (frames centred at (512 i + 512) / 22050 s) interpolated linearly at each
// sample's time sample_indices[k] / fps; times outside take the first or last element.
std::vector<double> onsets_on_grid(const std::vector<double>& envelope,
                                   const std::vector<int>& sample_indices, double fps);

// The audio filter of copy_range_audio: from decoded audio whose timestamps count from the
// file's start, the `duration_seconds` from `from_seconds`, gaps and missing ends filled with
// silence.
std::string range_audio_filter(double from_seconds, double duration_seconds);

}  // namespace brindo
