#include "engine/analysis/beats.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <optional>

namespace brindo {
namespace {

// The tempo weighting: a log-normal bump centred on 120 BPM, about an octave and a half wide,
// so that of two tempos an octave apart the more common one wins a near tie.
constexpr double PREFERRED_BEAT_SECONDS = 0.5;
constexpr double TEMPO_WEIGHT_OCTAVES = 1.5;
// How strongly the beat sequence keeps to the tempo against single onsets (the classic
// trackers' "tightness"); with envelopes scaled to unit deviation.
constexpr double TIGHTNESS = 100.0;
// How much the low band counts beside the whole spectrum for the tempo and the beats: kicks
// and bass mark the beat, while hi-hats and cymbals as often fall between and, in the whole
// spectrum, can pulse twice as fast as the beat and louder than it.
constexpr double LOW_BAND_WEIGHT = 2.0;
// Fewer beat periods than this give no tempo worth trusting.
constexpr double MIN_PERIODS = 4.0;
// Envelope values within this of the deviation are flat: no onsets at all.
constexpr double FLAT_DEVIATION = 1e-12;

double deviation(const std::vector<double>& x) {
    if (x.empty()) return 0;
    const double mean = std::accumulate(x.begin(), x.end(), 0.0) / static_cast<double>(x.size());
    double sum = 0;
    for (const double v : x)
        sum += (v - mean) * (v - mean);
    return std::sqrt(sum / static_cast<double>(x.size()));
}

// The envelope over its own deviation, so that loud and quiet tracks weigh alike.
std::vector<double> scaled(const std::vector<double>& x) {
    const double d = deviation(x);
    std::vector<double> out(x.size(), 0.0);
    if (!(d > FLAT_DEVIATION)) return out;
    for (std::size_t i = 0; i < x.size(); ++i)
        out[i] = x[i] / d;
    return out;
}

// Where the peak of three neighbouring values really lies, from -0.5 to 0.5 of a step.
double parabolic_offset(double before, double at, double after) {
    const double curvature = before - 2 * at + after;
    if (!(curvature < 0)) return 0;
    return std::clamp(0.5 * (before - after) / curvature, -0.5, 0.5);
}

// The autocorrelation of the mean-removed envelope at `lag`, per overlapping pair.
double autocorrelation(const std::vector<double>& centred, std::size_t lag) {
    if (lag >= centred.size()) return 0;
    double sum = 0;
    for (std::size_t t = lag; t < centred.size(); ++t)
        sum += centred[t] * centred[t - lag];
    return sum / static_cast<double>(centred.size() - lag);
}

// The best-scoring beat sequence for a period of `period` frames: each frame's score is its
// onset strength plus the best earlier beat's score, less a penalty that grows with the
// squared log-ratio of the gap to the period; the sequence is traced back from the best frame
// of the last period.
std::vector<std::size_t> best_beat_frames(const std::vector<double>& strength, double period) {
    const std::size_t n = strength.size();
    std::vector<double> score(n);
    std::vector<long long> previous(n, -1);
    const auto shortest = static_cast<long long>(std::max(1.0, std::round(period / 2)));
    const auto longest = static_cast<long long>(std::round(period * 2));
    for (std::size_t t = 0; t < n; ++t) {
        double best = 0;
        long long from = -1;
        const auto now = static_cast<long long>(t);
        for (long long tau = std::max(0LL, now - longest); tau <= now - shortest; ++tau) {
            const double gap = std::log(static_cast<double>(now - tau) / period);
            const double candidate = score[tau] - TIGHTNESS * gap * gap;
            if (from < 0 || candidate > best) {
                best = candidate;
                from = tau;
            }
        }
        // A sequence may start anywhere: an earlier beat is taken only when it adds.
        if (from >= 0 && best > 0) {
            score[t] = strength[t] + best;
            previous[t] = from;
        } else {
            score[t] = strength[t];
        }
    }
    const std::size_t tail = std::min(n, static_cast<std::size_t>(std::ceil(period)));
    std::size_t last = n - tail;
    for (std::size_t t = n - tail; t < n; ++t) {
        if (score[t] > score[last]) last = t;
    }
    std::vector<std::size_t> beats;
    for (long long t = static_cast<long long>(last); t >= 0; t = previous[t])
        beats.push_back(static_cast<std::size_t>(t));
    std::reverse(beats.begin(), beats.end());
    return beats;
}

// Mean of `x` at fractional positions, read linearly; positions outside count as nothing.
double mean_at(const std::vector<double>& x, const std::vector<double>& positions) {
    if (positions.empty()) return 0;
    double sum = 0;
    for (const double p : positions) {
        if (p < 0 || p > static_cast<double>(x.size() - 1)) continue;
        const auto i = static_cast<std::size_t>(p);
        const double share = p - static_cast<double>(i);
        sum += i + 1 < x.size() ? x[i] * (1 - share) + x[i + 1] * share : x[i];
    }
    return sum / static_cast<double>(positions.size());
}

}  // namespace

double estimate_tempo(const std::vector<double>& onsets, double frame_rate) {
    if (!(frame_rate > 0)) return 0;
    const double shortest = frame_rate * 60.0 / MAX_TEMPO_BPM;
    const double longest = frame_rate * 60.0 / MIN_TEMPO_BPM;
    if (static_cast<double>(onsets.size()) < longest * MIN_PERIODS) return 0;
    if (!(deviation(onsets) > FLAT_DEVIATION)) return 0;
    const double mean =
        std::accumulate(onsets.begin(), onsets.end(), 0.0) / static_cast<double>(onsets.size());
    std::vector<double> centred(onsets.size());
    for (std::size_t i = 0; i < onsets.size(); ++i)
        centred[i] = onsets[i] - mean;

    const auto first = static_cast<std::size_t>(std::floor(shortest));
    const auto last = static_cast<std::size_t>(std::ceil(longest)) + 1;
    std::vector<double> weighted(last + 1, 0.0);
    for (std::size_t lag = std::max<std::size_t>(first, 1); lag <= last; ++lag) {
        const double octaves =
            std::log2(static_cast<double>(lag) / frame_rate / PREFERRED_BEAT_SECONDS);
        const double weight =
            std::exp(-0.5 * (octaves / TEMPO_WEIGHT_OCTAVES) * (octaves / TEMPO_WEIGHT_OCTAVES));
        weighted[lag] = weight * autocorrelation(centred, lag);
    }
    std::size_t best = 0;
    for (std::size_t lag = std::max<std::size_t>(first, 2); lag < last; ++lag) {
        if (static_cast<double>(lag) < shortest || static_cast<double>(lag) > longest) continue;
        if (best == 0 || weighted[lag] > weighted[best]) best = lag;
    }
    if (best == 0 || !(weighted[best] > 0)) return 0;
    const double lag = static_cast<double>(best) +
                       parabolic_offset(weighted[best - 1], weighted[best], weighted[best + 1]);
    return 60.0 * frame_rate / lag;
}

BeatTrack track_beats(const OnsetTrack& track) {
    BeatTrack result;
    const std::vector<double> full = scaled(track.full);
    std::vector<double> low = scaled(track.low);
    low.resize(full.size(), 0.0);
    std::vector<double> strength(full.size());
    for (std::size_t i = 0; i < full.size(); ++i)
        strength[i] = full[i] + LOW_BAND_WEIGHT * low[i];
    result.tempo_bpm = estimate_tempo(strength, track.frame_rate);
    if (!(result.tempo_bpm > 0)) return result;
    const double period = 60.0 * track.frame_rate / result.tempo_bpm;
    const std::vector<std::size_t> frames = best_beat_frames(strength, period);

    // Each beat at the top of its onset, between frames.
    std::vector<double> positions;
    for (const std::size_t f : frames) {
        double p = static_cast<double>(f);
        if (f > 0 && f + 1 < strength.size()) {
            p += parabolic_offset(strength[f - 1], strength[f], strength[f + 1]);
        }
        positions.push_back(p);
    }
    // The phase: when the low band is stronger halfway between the beats than on them, the
    // sequence locked onto the off-beats, and the beats are the midpoints.
    if (positions.size() >= 2) {
        std::vector<double> halfway;
        for (std::size_t i = 0; i + 1 < positions.size(); ++i)
            halfway.push_back((positions[i] + positions[i + 1]) / 2);
        if (mean_at(low, halfway) > mean_at(low, positions)) {
            halfway.push_back(positions.back() + (positions.back() - halfway.back()));
            halfway.insert(halfway.begin(),
                           positions.front() - (halfway.front() - positions.front()));
            positions.clear();
            for (const double p : halfway) {
                if (p >= 0 && p <= static_cast<double>(strength.size() - 1)) positions.push_back(p);
            }
        }
    }
    for (const double p : positions)
        result.beats.push_back(track.first_seconds + p / track.frame_rate);
    return result;
}

std::vector<FrameRange> lock_to_beats(const std::vector<FrameRange>& cores,
                                      const std::vector<double>& beats, double fps,
                                      const std::vector<FrameRange>& shots) {
    std::vector<FrameRange> out;
    for (const FrameRange& core : cores) {
        const long long length = core.end - core.start;
        FrameRange shot{core.start, core.end};
        for (const FrameRange& s : shots) {
            if (s.start <= core.start && core.start < s.end) shot = s;
        }
        const double start = static_cast<double>(core.start) / fps;
        std::optional<FrameRange> best;
        double best_distance = 0;
        for (std::size_t i = 0; i < beats.size(); ++i) {
            // One beat is the gap to the neighbouring beat on the side of the core's start.
            const double period = beats[i] > start
                                      ? (i > 0 ? beats[i] - beats[i - 1] : 0.0)
                                      : (i + 1 < beats.size() ? beats[i + 1] - beats[i] : 0.0);
            const double distance = std::abs(beats[i] - start);
            if (!(period > 0) || distance > period) continue;
            const auto frame = static_cast<long long>(std::nearbyint(beats[i] * fps));
            if (frame < shot.start || frame >= shot.end) continue;
            const FrameRange moved{frame, std::min(shot.end, frame + std::max(1LL, length))};
            if (!best || distance < best_distance) {
                best = moved;
                best_distance = distance;
            }
        }
        out.push_back(best.value_or(core));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const FrameRange& a, const FrameRange& b) { return a.start < b.start; });
    return out;
}

}  // namespace brindo
