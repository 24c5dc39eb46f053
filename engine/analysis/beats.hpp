// Beats of a soundtrack from its onset envelope, the way offline beat trackers find them: the
// tempo from the envelope's autocorrelation, then the beat sequence that best fits both the
// onsets and that tempo (dynamic programming), its phase taken from the low band so that
// off-beat hi-hats do not pull it half a beat off; and slow cores moved onto those beats.
#pragma once

#include <vector>

#include "engine/analysis/shots.hpp"

namespace brindo {

// The tempos looked for, in beats per minute.
inline constexpr double MIN_TEMPO_BPM = 60.0;
inline constexpr double MAX_TEMPO_BPM = 200.0;

// An onset envelope: element i stands for the moment first_seconds + i / frame_rate.
struct OnsetTrack {
    std::vector<double> full;  // every frequency
    std::vector<double> low;   // the low band (kick drum and bass) alone, same length
    double frame_rate = 0;
    double first_seconds = 0;
};

struct BeatTrack {
    double tempo_bpm = 0;       // 0 when no tempo was found
    std::vector<double> beats;  // seconds, rising
};

// The tempo of `onsets` (frames at `frame_rate` per second) in beats per minute: the lag of
// the strongest autocorrelation between MIN_TEMPO_BPM and MAX_TEMPO_BPM, weighted gently
// towards 120, refined between lags. 0 when the envelope is too short or flat.
double estimate_tempo(const std::vector<double>& onsets, double frame_rate);

// The beats of `track`; none when it holds no tempo (silence, fewer than a few beats).
BeatTrack track_beats(const OnsetTrack& track);

// Each slow core moved so that it starts on the beat nearest its start, at most one beat
// period away, keeping its length where its shot allows; never out of the shot that holds its
// start (a core that cannot start on a beat inside it stays where it was). Beats are seconds,
// cores and shots frames of a clip at `fps`. The result is sorted by start.
std::vector<FrameRange> lock_to_beats(const std::vector<FrameRange>& cores,
                                      const std::vector<double>& beats, double fps,
                                      const std::vector<FrameRange>& shots);

}  // namespace brindo
