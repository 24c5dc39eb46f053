// Beat-locked slow cores end to end: MUSIC-mode plans of clips whose sound is a drum loop made
// here, with loud hits a little off the beat where the mode puts its cores.
#include "engine/jobs/ramp_job.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <numbers>

#include "engine/jobs/clip_jobs.hpp"
#include "tests/support/clips.hpp"
#include "tests/support/test_job.hpp"

namespace brindo {
namespace {
using namespace brindo::testkit;
namespace fs = std::filesystem;

constexpr int RATE = 22050;
constexpr double FPS = 30.0;
constexpr double SECONDS = 16.0;
// In seconds, slightly more than one frame at 30 fps (0.0333), so a core rounded to a whole frame
// still passes.
constexpr double BEAT_TOLERANCE = 0.035;

// Each step uses the tempo at the current time, moving linearly from bpm to end_bpm over the clip.
// At a constant 72 the step is 60 / 72 = 0.833 s; from 96 to 110 the first step is 60 / 96.35 =
// 0.623 s.
std::vector<double> beat_times(double bpm, double end_bpm) {
    std::vector<double> beats;
    for (double t = 0.4; t < SECONDS; t += 60.0 / (bpm + (end_bpm - bpm) * t / SECONDS))
        beats.push_back(t);
    return beats;
}

// Kick on every beat, snare on every second, a hi-hat `swing` of the way to the next beat,
// and every fourth second a loud crash 120 ms after the nearest beat, written as a WAV file.
fs::path write_loop(const fs::path& path, const std::vector<double>& beats, double swing) {
    std::vector<double> sound(static_cast<std::size_t>(SECONDS * RATE), 0.0);
    // A fixed seed makes the same noise on every run. All noisy sounds draw from this one state,
    // so reordering the calls changes the samples.
    std::uint32_t noise = 7;
    const auto random = [&noise] {
        noise = noise * 1664525u + 1013904223u;
        // The top 24 bits divided by 2^24 lie in [0, 1), which is then stretched to [-1, 1).
        return static_cast<double>(noise >> 8) / (1 << 24) * 2 - 1;
    };
    // Sounds are added to what is already there, so they may overlap, and a sound running past the
    // end of the buffer is cut off.
    const auto add = [&](double at, double length, auto make) {
        const auto first = static_cast<std::size_t>(at * RATE);
        const auto count = static_cast<std::size_t>(length * RATE);
        for (std::size_t i = first; i < sound.size() && i < first + count; ++i)
            sound[i] += make(static_cast<double>(i - first) / RATE);
    };
    // Stops one short because the hi-hat needs the following beat, so the last beat gets no
    // sounds.
    for (std::size_t k = 0; k + 1 < beats.size(); ++k) {
        add(beats[k], 0.3, [](double t) {
            return 0.4 * std::sin(2 * std::numbers::pi * 55 * t) * std::exp(-t / 0.08);
        });
        if (k % 2 == 1)
            add(beats[k], 0.2, [&](double t) { return 0.15 * random() * std::exp(-t / 0.05); });
        add(beats[k] + swing * (beats[k + 1] - beats[k]), 0.08,
            [&](double t) { return 0.25 * random() * std::exp(-t / 0.02); });
    }
    // Targets are 2, 6, 10 and 14 s. The 0.12 s offset is well beyond BEAT_TOLERANCE, so a core
    // placed on the crash itself would count as off the beat.
    for (double at = 2.0; at < SECONDS - 1; at += 4.0) {
        const double beat = *std::min_element(beats.begin(), beats.end(), [at](double a, double b) {
            return std::abs(a - at) < std::abs(b - at);
        });
        add(beat + 0.12, 0.5, [&](double t) { return 0.5 * random() * std::exp(-t / 0.15); });
    }
    std::ofstream out(path, std::ios::binary);
    // Values are written in the machine's own byte order, and WAV expects little-endian.
    const auto u32 = [&out](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&out](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 4 for WAVE, 24 for the format chunk and 8
    // for the data header make 36, plus two bytes per sample.
    u32(static_cast<std::uint32_t>(36 + sound.size() * 2));
    out.write("WAVEfmt ", 8);
    // Format chunk of 16 bytes: PCM, one channel, sample rate, bytes per second, bytes per sample
    // frame, bits per sample.
    u32(16), u16(1), u16(1), u32(RATE), u32(RATE * 2), u16(2), u16(16);
    out.write("data", 4);
    u32(static_cast<std::uint32_t>(sound.size() * 2));
    // Overlapping sounds can add up past 1.0, as 0.4 + 0.15 + 0.5 does, so the sum is clamped
    // before it is narrowed to 16 bits.
    for (const double v : sound)
        u16(static_cast<std::uint16_t>(
            static_cast<std::int16_t>(std::clamp(v, -1.0, 1.0) * 32767)));
    return path;
}

Json music_plan(const fs::path& clip, const Json& beat_lock) {
    Json body = Json::object();
    body["clip_file_path"] = clip.string();
    body["source_start_frame"] = 0;
    body["source_end_frame"] = static_cast<int>(SECONDS * FPS);
    body["source_fps"] = FPS;
    body["slow_intensity"] = 60;
    body["smoothness"] = 50;
    body["mode"] = "MUSIC";
    body["solo_plan"] = true;
    body["detalle"] = true;
    // Null leaves the field out altogether, while false sends it, so both forms can be compared.
    if (!beat_lock.is_null()) body["al_pulso"] = beat_lock;
    return run_clip_job(testkit::job(), body);
}

TEST(BeatLock, CoresStartOnTheBeatOfDrumLoops) {
    const TempDir dir;
    const struct {
        const char* what;
        double bpm, end_bpm, swing;
    } rows[] = {{"72 BPM", 72, 72, 0.5},
                {"100 BPM swung", 100, 100, 2.0 / 3},
                {"132 BPM", 132, 132, 0.5},
                {"176 BPM swung", 176, 176, 2.0 / 3},
                {"96 to 110 BPM", 96, 110, 0.5}};
    int cores = 0, on_beat = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::vector<double> beats = beat_times(row.bpm, row.end_bpm);
        // The WAV is overwritten for each row, while each clip gets its own name from the row.
        const fs::path wav = write_loop(dir / "loop.wav", beats, row.swing);
        const fs::path clip = dir / (std::string(row.what) + ".mp4");
        ffmpeg({"-f", "lavfi", "-i", "color=black:s=160x90:r=30:d=16", "-i", wav.string(), "-c:v",
                "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-t", "16",
                clip.string()});
        const Json locked = music_plan(clip, true);
        const Json& detail = locked.at("detalle");
        ASSERT_TRUE(detail.contains("pulsos")) << locked.dump();
        // At least every second beat: a tracker may count a fast loop in half time.
        EXPECT_GE(detail.at("pulsos").size() + 1, beats.size() / 2);
        for (const Json& ramp : detail.at("ramps")) {
            // t2 is a frame number; the source range starts at frame 0, so dividing by FPS gives
            // clip time directly.
            const double start = ramp.at("t2").get<double>() / FPS;
            double nearest = 1e9;
            for (const double b : beats)
                nearest = std::min(nearest, std::abs(b - start));
            ++cores;
            if (nearest <= BEAT_TOLERANCE)
                ++on_beat;
            else
                ADD_FAILURE() << "core at " << start << " s is " << nearest << " s off the beat";
        }
        // Without the field the plan is as it always was, and names no beats.
        if (&row == &rows[0]) {
            const Json plain = music_plan(clip, nullptr);
            EXPECT_FALSE(plain.at("detalle").contains("pulsos"));
            EXPECT_EQ(music_plan(clip, false), plain);
        }
    }
    // Guards against plans with few or no ramps, for which the loop above would check next to
    // nothing.
    ASSERT_GE(cores, 8);
    EXPECT_GE(on_beat, 0.9 * cores) << on_beat << " of " << cores;
}

}  // namespace
}  // namespace brindo
