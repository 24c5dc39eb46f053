// Beat tracking on onset curves and on drum loops made here, sample by sample, and moving slow
// cores onto the beats.
#include "engine/analysis/beats.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>

#include "engine/analysis/onsets.hpp"
#include "engine/analysis/onsets_internal.hpp"

namespace brindo {
namespace {

// Seconds to either side of a true beat. An envelope frame lasts about 23 ms, so a found beat may
// be off by roughly one and a half frames.
constexpr double BEAT_TOLERANCE = 0.035;
// Envelope frames per second, 22050 / 512 or about 43.07. The cast keeps the fraction, which
// integer division would drop; an error in the rate would add up over a 20-second curve.
constexpr double ENVELOPE_RATE = static_cast<double>(AUDIO_SAMPLE_RATE) / ONSET_HOP_SIZE;

// Beat times from `bpm` at the start to `end_bpm` at the end of `seconds`, the first at
// `first`.
std::vector<double> beat_times(double bpm, double end_bpm, double seconds, double first) {
    // Each step is one beat at the tempo reached at time t, so the spacing changes from beat to
    // beat. From 100 to 116 BPM over 16 s, the tempo at 0.4 s is 100.4 and the next beat comes
    // 0.598 s later. The tempo has to stay above zero or the loop would not advance.
    std::vector<double> beats;
    for (double t = first; t < seconds; t += 60.0 / (bpm + (end_bpm - bpm) * t / seconds))
        beats.push_back(t);
    return beats;
}

// The share of `found` beats within BEAT_TOLERANCE of a true one, ignoring the first and last
// second (where a tracker has least to go on).
double share_on_beats(const std::vector<double>& found, const std::vector<double>& truth,
                      double seconds) {
    // This measures only how many found beats are right, not how many true beats were missed, so a
    // sparse track can still score 1.0.
    int inside = 0, near = 0;
    for (const double f : found) {
        if (f < 1.0 || f > seconds - 1.0) continue;
        ++inside;
        for (const double t : truth) {
            if (std::abs(f - t) <= BEAT_TOLERANCE) {
                ++near;
                // One true beat is enough; without the break a found beat close to two true ones
                // would count twice and the share could pass 1.
                break;
            }
        }
    }
    // With no beat found in the inner part the share is 0, so an empty result fails the
    // expectations instead of dividing by zero.
    return inside == 0 ? 0.0 : static_cast<double>(near) / inside;
}

TEST(Beats, TempoAndBeatsOfOnsetCurves) {
    const struct {
        const char* what;
        double bpm;
        double off_beat_level;  // whole-spectrum pulses halfway between beats, no low band
    } rows[] = {
        {"90 BPM", 90, 0.0},
        {"128 BPM", 128, 0.0},
        {"175 BPM", 175, 0.0},
        {"110 BPM with off-beats as strong as the beats", 110, 1.0},
        {"80 BPM with off-beats stronger than the beats", 80, 1.5},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const double seconds = 20;
        // 20 s at 43.07 frames per second gives 861 whole frames, with indices 0 to 860.
        const auto frames = static_cast<std::size_t>(seconds * ENVELOPE_RATE);
        OnsetTrack track{.full = std::vector<double>(frames, 0.0),
                         .low = std::vector<double>(frames, 0.0),
                         .frame_rate = ENVELOPE_RATE,
                         .first_seconds = 0.0};
        const std::vector<double> truth = beat_times(row.bpm, row.bpm, seconds, 0.3);
        for (const double b : truth) {
            const auto at = static_cast<std::size_t>(std::lround(b * ENVELOPE_RATE));
            // The beats end before 20 s, but rounding to the nearest frame can still give an index
            // equal to the frame count, for example a beat at 19.99 s.
            if (at >= frames) break;
            track.full[at] += 1.0;
            track.low[at] += 1.0;
            // 30 / bpm is half a beat in seconds: 0.375 s at 80 BPM.
            const auto half =
                static_cast<std::size_t>(std::lround((b + 30 / row.bpm) * ENVELOPE_RATE));
            // Only the full curve gets the off-beat pulse. When it is as strong as the beat, the
            // low band is all that tells the two apart.
            if (half < frames) track.full[half] += row.off_beat_level;
        }
        const BeatTrack found = track_beats(track);
        // Two percent is narrow enough to reject half or double the tempo, the likely mistake in
        // the rows with strong off-beats.
        EXPECT_NEAR(found.tempo_bpm, row.bpm, row.bpm * 0.02);
        EXPECT_GE(share_on_beats(found.beats, truth, seconds), 0.95);
        // Guards against a track that is accurate but has too few beats. The subtraction is
        // unsigned, so it needs at least three true beats; the slowest row, 80 BPM, has 27.
        EXPECT_GE(found.beats.size(), truth.size() - 3);
    }
}

TEST(Beats, SilenceAndShortCurvesHaveNoTempo) {
    // Silence lasting about 46 s: long enough, but without any onset. The next curve is the
    // opposite case, energy in every frame but little more than a second of it.
    EXPECT_EQ(estimate_tempo(std::vector<double>(2000, 0.0), ENVELOPE_RATE), 0.0);
    EXPECT_EQ(estimate_tempo(std::vector<double>(50, 1.0), ENVELOPE_RATE), 0.0);
    const BeatTrack none = track_beats({.full = std::vector<double>(2000, 0.0),
                                        .low = std::vector<double>(2000, 0.0),
                                        .frame_rate = ENVELOPE_RATE});
    EXPECT_EQ(none.tempo_bpm, 0.0);
    EXPECT_TRUE(none.beats.empty());
}

// A drum loop: a kick on every beat, a snare on every second one, a hi-hat after each beat at
// `swing` of the way to the next (0.5 straight, 2/3 swung), at 22050 Hz.
std::vector<float> drum_loop(const std::vector<double>& beats, double seconds, double swing) {
    std::vector<float> samples(static_cast<std::size_t>(seconds * AUDIO_SAMPLE_RATE), 0.0f);
    // The generator restarts from the same seed on each call, so a loop is identical from run to
    // run. Snares and hi-hats draw from this one sequence, so adding or reordering sounds changes
    // the noise of the later ones.
    std::uint32_t noise = 1;
    const auto random = [&noise] {
        noise = noise * 1664525u + 1013904223u;
        // Dropping the low 8 bits leaves 24, which divided by 2^24 and rescaled give a value from
        // -1 up to, but not including, 1.
        return static_cast<double>(noise >> 8) / (1 << 24) * 2 - 1;
    };
    // Mixes a sound into the loop by adding to what is there, so overlapping drums sum. The sound
    // gets its own time, starting at 0 at the hit, and its tail is cut at the end of the samples.
    const auto add = [&](double at, double length, auto sound) {
        const auto first = static_cast<std::size_t>(at * AUDIO_SAMPLE_RATE);
        for (std::size_t i = first;
             i < samples.size() && i < first + static_cast<std::size_t>(length * AUDIO_SAMPLE_RATE);
             ++i) {
            samples[i] +=
                static_cast<float>(sound(static_cast<double>(i - first) / AUDIO_SAMPLE_RATE));
        }
    };
    double last_noise = 0;
    for (std::size_t k = 0; k < beats.size(); ++k) {
        add(beats[k], 0.3, [](double t) {
            return 0.6 * std::sin(2 * std::numbers::pi * 55 * t) * std::exp(-t / 0.08);
        });
        if (k % 2 == 1)
            add(beats[k], 0.2, [&](double t) { return 0.25 * random() * std::exp(-t / 0.05); });
        // The last beat has no successor, so the previous spacing is repeated. That needs at least
        // two beats in the list.
        const double next =
            k + 1 < beats.size() ? beats[k + 1] : beats[k] + (beats[k] - beats[k - 1]);
        // At 96 BPM the beats are 0.625 s apart, so a swing of 2/3 puts the hi-hat 0.417 s after
        // the beat.
        add(beats[k] + swing * (next - beats[k]), 0.08, [&](double t) {
            const double white = random();
            const double high = white - last_noise;  // differenced noise: cymbal-bright
            last_noise = white;
            return 0.35 * high * std::exp(-t / 0.02);
        });
    }
    return samples;
}

TEST(Beats, DrumLoopsMadeHere) {
    const struct {
        const char* what;
        double bpm, end_bpm, swing;
    } rows[] = {
        {"70 BPM", 70, 70, 0.5},    {"96 BPM swung", 96, 96, 2.0 / 3},
        {"124 BPM", 124, 124, 0.5}, {"150 BPM swung", 150, 150, 2.0 / 3},
        {"180 BPM", 180, 180, 0.5}, {"100 to 116 BPM", 100, 116, 0.5},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const double seconds = 16;
        const std::vector<double> truth = beat_times(row.bpm, row.end_bpm, seconds, 0.4);
        const BeatTrack found = track_beats(onset_track(drum_loop(truth, seconds, row.swing)));
        // The tempo is printed but not checked, as the row that speeds up has no single right
        // value.
        EXPECT_GE(share_on_beats(found.beats, truth, seconds), 0.9) << found.tempo_bpm << " BPM";
    }
}

TEST(Beats, CoresMoveToTheNearestBeatInsideTheirShot) {
    const std::vector<double> beats = {1.0, 1.5, 2.0, 2.5, 3.0};  // frames 30, 45, 60, 75, 90
    // The ranges are half-open: frame 50 belongs to the second shot.
    const std::vector<FrameRange> shots = {{0, 50}, {50, 200}};
    const struct {
        const char* what;
        FrameRange core;
        FrameRange moved;
    } rows[] = {
        {"a little late", {33, 43}, {30, 40}},
        {"a little early", {57, 63}, {60, 66}},
        {"the beat past the cut is nearer: the one inside the shot", {47, 49}, {45, 47}},
        {"a core too long for the rest of its shot is cut at the cut", {40, 49}, {45, 50}},
        {"just after a cut: the beat before it is in the other shot", {52, 60}, {60, 68}},
        {"more than a beat from any beat", {150, 160}, {150, 160}},
    };
    // At 30 fps the core starting at 52 is nearer to the beat at 45, but that lies before the cut
    // at 50, so it moves to 60 and keeps its 8 frames. The core {40, 49} moves to 45, where its 9
    // frames would reach 54, and is cut at 50.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(lock_to_beats({row.core}, beats, 30.0, shots),
                  std::vector<FrameRange>{row.moved});
    }
    // Without beats the cores come back unchanged.
    EXPECT_EQ(lock_to_beats({{33, 43}}, {}, 30.0, shots), (std::vector<FrameRange>{{33, 43}}));
}

}  // namespace
}  // namespace brindo
