#include "engine/render/ramp_sound.hpp"
#include "engine/render/ramp_sound_internal.hpp"

#include <cmath>
#include <fstream>
#include <stdexcept>

#include "engine/base/json_text.hpp"
#include "engine/base/steps.hpp"
#include "engine/render/region_render.hpp"
#include "engine/render/retime_internal.hpp"
#include "engine/render/speed_curves.hpp"
#include "engine/sys/process.hpp"
#include "engine/sys/temp_files.hpp"

namespace brindo {
namespace {

// Times handed to the encoder's trim: microseconds, far finer than one sample.
constexpr int CUT_DECIMALS = 6;

// Appends `key` when it rises in both columns over the last one kept.
void push_rising(std::vector<SoundKey>& keys, SoundKey key) {
    if (!keys.empty() && !(key.source > keys.back().source && key.output > keys.back().output)) {
        return;
    }
    keys.push_back(key);
}

}  // namespace

std::vector<SoundKey> ramp_sound_keys(const Ramp& ramp, long long start_frame, long long end_frame,
                                      double fps, double slow_speed, double fast_speed,
                                      double output_seconds, double output_rate) {
    const long long source_frames = end_frame - start_frame;
    const double offset = static_cast<double>(start_frame) / fps;
    const double duration = static_cast<double>(source_frames) / fps;
    const double t1 = ramp.t1 - offset;
    const double t4 = ramp.t4 - offset;
    const SpeedFn speed = make_speed_fn(t1, ramp.t2 - offset, ramp.t3 - offset, t4, slow_speed,
                                        fast_speed, ramp.curve);
    // The very map and clock the region's frames were placed by: the sound of the moment a
    // frame shows starts as that frame does.
    const TimeMap map = build_time_map(speed, duration);
    const auto frames = static_cast<long long>(std::nearbyint(output_seconds * output_rate));
    const RegionClock clock = region_clock(map, source_frames, fps, frames, output_rate, t1, t4);
    std::vector<SoundKey> keys;
    for (long long k = 0; k < frames; ++k) {
        push_rising(keys, {.source = std::min(clock_source_time(clock, k), duration),
                           .output = static_cast<double>(k) / output_rate});
    }
    if (keys.empty()) keys.push_back({0.0, 0.0});
    // The next segment starts with the source frame at this one's end, so the region's sound
    // ends exactly there too, whatever the rounding of its frame count; keys that would not
    // leave it room give way to it.
    while (keys.size() > 1 &&
           !(keys.back().source < duration && keys.back().output < output_seconds)) {
        keys.pop_back();
    }
    push_rising(keys, {.source = duration, .output = output_seconds});
    return keys;
}

std::vector<SoundKey> extend_keys(const std::vector<SoundKey>& keys, double extra_seconds) {
    if (keys.size() < 2 || !(extra_seconds > 0)) return keys;
    const SoundKey& a = keys[keys.size() - 2];
    const SoundKey& b = keys.back();
    const double rate = (b.source - a.source) / (b.output - a.output);
    std::vector<SoundKey> out = keys;
    out.push_back({.source = b.source + extra_seconds * rate, .output = b.output + extra_seconds});
    return out;
}

std::string timemap_text(const std::vector<SoundKey>& keys, int sample_rate) {
    std::string text;
    long long last_source = 0, last_output = 0;
    for (const SoundKey& key : keys) {
        const auto source = static_cast<long long>(std::nearbyint(key.source * sample_rate));
        const auto output = static_cast<long long>(std::nearbyint(key.output * sample_rate));
        if (source <= last_source || output <= last_output) continue;
        text += std::to_string(source) + " " + std::to_string(output) + "\n";
        last_source = source;
        last_output = output;
    }
    return text;
}

std::vector<std::string> rubberband_args(const std::string& map_path, double output_seconds,
                                         const std::string& in_wav, const std::string& out_wav) {
    // The R2 engine follows a key-frame map within a few milliseconds; the R3 engine drifts
    // by tens of them on the same map. Its transient handling and long window start a
    // slowed-down attack up to 70 ms early at 4x (the sound swells in before its frame), so
    // the short window without transient detection: attacks land within a few milliseconds.
    return {"rubberband",
            "-2",
            "-q",
            "--no-transients",
            "--window-short",
            "--timemap",
            map_path,
            "-D",
            format_fixed(output_seconds, CUT_DECIMALS),
            in_wav,
            out_wav};
}

std::vector<AudioPiece> stretched_audio_pieces_of(const std::vector<JoinedSegment>& segments,
                                                  double fps, const std::vector<Ramp>& ramps,
                                                  double slow_speed, double fast_speed,
                                                  double output_rate) {
    std::vector<AudioPiece> pieces = audio_pieces_of(segments, fps);
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const JoinedSegment& s = segments[i];
        if (s.kind != SegmentKind::ramp || s.ramp < 0 ||
            static_cast<std::size_t>(s.ramp) >= ramps.size() || !(s.seconds > 0)) {
            continue;
        }
        pieces[i].play = AudioPlay::stretch;
        pieces[i].keys = ramp_sound_keys(ramps[s.ramp], s.start_frame, s.end_frame, fps, slow_speed,
                                         fast_speed, s.seconds, output_rate);
    }
    return pieces;
}

void stretch_piece_sound(JobContext& job, const std::string& range_wav, const AudioPiece& piece,
                         double extra_seconds, const std::string& out_wav) {
    if (piece.play != AudioPlay::stretch || piece.keys.size() < 2) {
        throw std::invalid_argument("a stretched piece needs its key frames");
    }
    StepScope step(job.steps(), "stretch ramp sound");
    const std::vector<SoundKey> keys = extend_keys(piece.keys, extra_seconds);
    const double source_seconds = keys.back().source;
    // The piece's own sound alone, at one known rate: the map counts its samples from 0.
    // Sound past the range's end is silence, so the piece always lasts its whole map.
    TempFile cut(job, ".wav");
    run_checked(job, {"ffmpeg", "-y", "-i", range_wav, "-af",
                      "atrim=start=" + format_fixed(piece.source_start, CUT_DECIMALS) +
                          ",asetpts=PTS-STARTPTS,apad=whole_dur=" +
                          format_fixed(source_seconds, CUT_DECIMALS) +
                          ",atrim=duration=" + format_fixed(source_seconds, CUT_DECIMALS),
                      "-ar", std::to_string(STRETCH_SAMPLE_RATE), "-c:a", "pcm_s16le", cut.text()});
    TempFile map(job, ".txt");
    {
        std::ofstream out(map.path(), std::ios::binary);
        out << timemap_text(keys, STRETCH_SAMPLE_RATE);
        if (!out.flush()) throw ProcessError("cannot write the time map " + map.text());
    }
    run_checked(job, rubberband_args(map.text(), keys.back().output, cut.text(), out_wav));
}

}  // namespace brindo
