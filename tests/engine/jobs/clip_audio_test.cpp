// Renders that carry the clip's own sound: beeps on known frames must play where those frames
// show in the output, through normal, sped-up and muted stretches.
#include "engine/jobs/clip_audio.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>

#include "engine/jobs/clip_jobs.hpp"
#include "engine/sys/process.hpp"
#include "tests/support/clips.hpp"
#include "tests/support/fake_encoder.hpp"
#include "tests/support/test_job.hpp"

namespace brindo {
namespace {
using namespace brindo::testkit;
namespace fs = std::filesystem;

constexpr int FPS = 30;
constexpr int WIDTH = 160;
constexpr int HEIGHT = 90;
constexpr int SAMPLE_RATE = 48000;
constexpr int AAC_FRAME_SAMPLES = 1024;
constexpr double BEEP_SECONDS = 0.04;
constexpr double BEEP_LEVEL = 0.5;
constexpr double SOUND_THRESHOLD = 0.05;
constexpr double QUIET_BEFORE_ONSET = 0.1;
// How far a beep may play from where its frame shows.
constexpr double SYNC_TOLERANCE = 0.02;
constexpr long long RANGE_START = 10;  // every job renders source frames 10..130
constexpr long long RANGE_END = 130;

// Source frames with a beep on them.
const std::vector<int> BEEP_FRAMES = {25, 55, 85, 115};

// A 5-second numbered clip whose audio beeps as each of BEEP_FRAMES shows; with
// `audio_delay` its audio stream starts that much after the video.
fs::path make_beep_clip(const fs::path& dir, const std::string& name, double audio_delay) {
    std::string beeps;
    for (const int frame : BEEP_FRAMES) {
        const double at = static_cast<double>(frame) / FPS - audio_delay;
        if (!beeps.empty()) beeps += "+";
        beeps += "between(t," + std::to_string(at) + "," + std::to_string(at + BEEP_SECONDS) + ")";
    }
    const std::string audio = "aevalsrc='" + std::to_string(BEEP_LEVEL) + "*sin(2*PI*1000*t)*(" +
                              beeps + ")':s=" + std::to_string(SAMPLE_RATE) + ":d=5";
    const fs::path out = dir / name;
    std::vector<std::string> args = {"-f", "lavfi", "-i", "color=black:s=160x90:r=30:d=5"};
    if (audio_delay > 0) args.insert(args.end(), {"-itsoffset", std::to_string(audio_delay)});
    args.insert(args.end(),
                {"-f", "lavfi", "-i", audio, "-vf", NUMBERED_FRAMES_FILTER, "-c:v", "libx264",
                 "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", out.string()});
    ffmpeg(args);
    return out;
}

// Where source frame `frame` shows in the output, in seconds: the output frame that shows it,
// or, when a sped-up stretch dropped it, between the nearest frames shown around it.
std::optional<double> shows_at(const std::vector<int>& numbers, int frame) {
    constexpr int REACH = 3;
    std::optional<std::size_t> below, above;
    for (std::size_t k = 0; k < numbers.size(); ++k) {
        if (numbers[k] == frame) return static_cast<double>(k) / FPS;
        if (numbers[k] < frame && numbers[k] >= frame - REACH) below = k;
        if (numbers[k] > frame && numbers[k] <= frame + REACH && below && !above) above = k;
    }
    if (!below || !above) return std::nullopt;
    const double share =
        static_cast<double>(frame - numbers[*below]) / (numbers[*above] - numbers[*below]);
    return (static_cast<double>(*below) + share * static_cast<double>(*above - *below)) / FPS;
}

std::vector<float> decoded_audio(const fs::path& file) {
    return decoded_sound(file, SAMPLE_RATE);
}

// Seconds where a sound starts after at least QUIET_BEFORE_ONSET of quiet.
std::vector<double> onsets(const std::vector<float>& samples) {
    return sound_onsets(samples, SAMPLE_RATE, SOUND_THRESHOLD, QUIET_BEFORE_ONSET);
}

// A 4-second numbered clip with a steady 440 Hz tone made by `sound` (an ffmpeg audio
// source of its own length) in the given codec.
fs::path make_tone_clip(const fs::path& dir, const std::string& name, const std::string& sound,
                        const std::string& codec) {
    const fs::path out = dir / name;
    ffmpeg({"-f", "lavfi", "-i", "color=black:s=160x90:r=30:d=4", "-f", "lavfi", "-i", sound, "-vf",
            NUMBERED_FRAMES_FILTER, "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
            "yuv420p", "-c:a", codec, out.string()});
    return out;
}

// Seconds of the tone clip's MP3 track whose packets hold garbage: they don't decode.
constexpr double DAMAGE_FROM = 1.5;
constexpr double DAMAGE_TO = 2.5;

// The tone clip with an MP3 track whose packets from DAMAGE_FROM to DAMAGE_TO seconds are
// overwritten with garbage bytes in the finished file.
fs::path make_damaged_clip(const fs::path& dir) {
    const fs::path mp3 = dir / "tone.mp3";
    ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:d=4", "-c:a", "libmp3lame",
            "-b:a", "128k", mp3.string()});
    const fs::path out = dir / "damaged sound.mp4";
    ffmpeg({"-f",        "lavfi",      "-i",      "color=black:s=160x90:r=30:d=4",
            "-i",        mp3.string(), "-map",    "0:v",
            "-map",      "1:a",        "-vf",     NUMBERED_FRAMES_FILTER,
            "-c:v",      "libx264",    "-preset", "ultrafast",
            "-pix_fmt",  "yuv420p",    "-c:a",    "copy",
            out.string()});
    const ProcessResult packets =
        run_checked({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                     "packet=pts_time,size,pos", "-of", "csv=p=0", out.string()});
    std::fstream file(out, std::ios::in | std::ios::out | std::ios::binary);
    std::uint32_t noise = 12345;  // a fixed sequence, so every run damages it alike
    std::istringstream lines(packets.out);
    std::string line;
    while (std::getline(lines, line)) {
        double at = 0;
        long long size = 0, pos = 0;
        char comma = 0;
        std::istringstream fields(line);
        if (!(fields >> at >> comma >> size >> comma >> pos)) continue;
        if (at < DAMAGE_FROM || at >= DAMAGE_TO) continue;
        file.seekp(pos);
        for (long long i = 0; i < size; ++i) {
            noise = noise * 1103515245u + 12345u;
            file.put(static_cast<char>(noise >> 24));
        }
    }
    return out;
}

// Root mean square of `samples` over [from, to) seconds.
double loudness(const std::vector<float>& samples, double from, double to) {
    const auto first = static_cast<std::size_t>(std::max(0.0, from) * SAMPLE_RATE);
    const auto last = std::min(samples.size(), static_cast<std::size_t>(to * SAMPLE_RATE));
    if (last <= first) return 0;
    double sum = 0;
    for (std::size_t i = first; i < last; ++i)
        sum += static_cast<double>(samples[i]) * samples[i];
    return std::sqrt(sum / static_cast<double>(last - first));
}

// The largest step from one sample to the next.
double largest_step(const std::vector<float>& samples) {
    double largest = 0;
    for (std::size_t i = 1; i < samples.size(); ++i)
        largest = std::max(largest, static_cast<double>(std::abs(samples[i] - samples[i - 1])));
    return largest;
}

class ClipAudio : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = new TempDir();
        beeps = new fs::path(make_beep_clip(dir->path(), "beeps.mp4", 0.0));
        late_audio = new fs::path(make_beep_clip(dir->path(), "late audio.mp4", 0.3));
        silent = new fs::path(make_test_clip(dir->path(), 5.0, FPS, "silent.mp4"));
        short_sound = new fs::path(make_tone_clip(
            dir->path(), "short sound.mp4", "sine=frequency=440:sample_rate=48000:d=1", "aac"));
        damaged = new fs::path(make_damaged_clip(dir->path()));
        steady = new fs::path(make_tone_clip(dir->path(), "steady.mp4",
                                             "sine=frequency=440:sample_rate=48000:d=4", "aac"));
    }
    static void TearDownTestSuite() {
        delete steady;
        delete damaged;
        delete short_sound;
        delete silent;
        delete late_audio;
        delete beeps;
        delete dir;
    }

    static Json speed_up_body(const fs::path& clip, double speed) {
        Json body = Json::object();
        body["hyperlapse_only"] = true;
        body["clip_file_path"] = clip.string();
        body["source_start_frame"] = RANGE_START;
        body["source_end_frame"] = RANGE_END;
        body["source_fps"] = FPS;
        body["hyperlapse_speed"] = speed;
        body["audio"] = true;
        return body;
    }

    // A fast stretch over frames 40..70 of the source (the second beep plays sped up) and a
    // slow ramp over 80..100 (the third beep is muted); frame numbers count from the range.
    static Json ramp_body(const fs::path& clip) {
        Json body = Json::object();
        body["clip_file_path"] = clip.string();
        body["source_start_frame"] = RANGE_START;
        body["source_end_frame"] = RANGE_END;
        body["source_fps"] = FPS;
        body["slow_intensity"] = 60;
        body["smoothness"] = 50;
        body["fast_intensity"] = 50;
        body["marker_slow_ranges"] = Json::parse("[[70, 90]]");
        body["marker_fast_ranges"] = Json::parse("[[30, 60]]");
        body["audio"] = true;
        return body;
    }

    static inline TempDir* dir = nullptr;
    static inline fs::path* beeps = nullptr;
    static inline fs::path* late_audio = nullptr;
    static inline fs::path* silent = nullptr;
    static inline fs::path* short_sound = nullptr;
    static inline fs::path* damaged = nullptr;
    static inline fs::path* steady = nullptr;
};

// The two jobs over the whole of a 4-second tone clip: a speed-up at 2x, and a ramp job with a
// fast stretch over frames 30..60 and a muted slow ramp over 70..90.
std::vector<std::pair<std::string, Json>> whole_clip_jobs(const fs::path& clip) {
    Json speed_up = Json::object();
    speed_up["hyperlapse_only"] = true;
    speed_up["clip_file_path"] = clip.string();
    speed_up["source_start_frame"] = 0;
    speed_up["source_end_frame"] = 120;
    speed_up["source_fps"] = FPS;
    speed_up["hyperlapse_speed"] = 2;
    speed_up["audio"] = true;
    Json ramp = speed_up;
    ramp.erase("hyperlapse_only");
    ramp.erase("hyperlapse_speed");
    ramp["slow_intensity"] = 60;
    ramp["smoothness"] = 50;
    ramp["fast_intensity"] = 50;
    ramp["marker_slow_ranges"] = Json::parse("[[70, 90]]");
    ramp["marker_fast_ranges"] = Json::parse("[[30, 60]]");
    return {{"speed-up", speed_up}, {"ramp job", ramp}};
}

TEST_F(ClipAudio, BeepsPlayWhereTheirFramesShow) {
    struct Row {
        const char* what;
        Json body;
        std::vector<int> heard;  // the beep frames that must sound; the others are muted
    };
    const Row rows[] = {
        {"speed-up 2x", speed_up_body(*beeps, 2), BEEP_FRAMES},
        {"speed-up 2.5x, audio starting after the video", speed_up_body(*late_audio, 2.5),
         BEEP_FRAMES},
        {"ramp job with a fast stretch and a muted slow ramp", ramp_body(*beeps), {25, 55, 115}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const fs::path out =
            run_clip_job(testkit::job(), row.body).at("render_path").get<std::string>();
        const StreamLengths lengths = stream_lengths(out);
        ASSERT_TRUE(lengths.video && lengths.audio);
        EXPECT_NEAR(*lengths.audio, *lengths.video,
                    static_cast<double>(AAC_FRAME_SAMPLES) / SAMPLE_RATE);

        const std::vector<int> numbers = drawn_frame_numbers(out, WIDTH, HEIGHT);
        const std::vector<double> heard = onsets(decoded_audio(out));
        ASSERT_EQ(heard.size(), row.heard.size());
        for (std::size_t i = 0; i < heard.size(); ++i) {
            const std::optional<double> shown = shows_at(numbers, row.heard[i]);
            ASSERT_TRUE(shown) << "frame " << row.heard[i] << " is not in the output";
            EXPECT_NEAR(heard[i], *shown, SYNC_TOLERANCE) << "frame " << row.heard[i];
        }
        EXPECT_EQ(names_containing(out.parent_path(), ".part"), 0) << "unfinished file left";
        fs::remove(out);
    }
}

TEST_F(ClipAudio, ClipWithoutSoundRendersSilently) {
    const Json bodies[] = {speed_up_body(*silent, 2), ramp_body(*silent)};
    for (const Json& body : bodies) {
        const fs::path out =
            run_clip_job(testkit::job(), body).at("render_path").get<std::string>();
        const ProbeInfo info = probe(out);
        EXPECT_TRUE(info.video()) << body.dump();
        EXPECT_FALSE(info.has_audio()) << body.dump();
        EXPECT_EQ(names_containing(out.parent_path(), ".part"), 0);
        fs::remove(out);
    }
}

TEST_F(ClipAudio, WithoutTheFieldTheRenderStaysSilent) {
    for (const Json& audio : {Json(false), Json(nullptr), Json(0)}) {
        Json body = speed_up_body(*beeps, 2);
        body["audio"] = audio;
        const fs::path out =
            run_clip_job(testkit::job(), body).at("render_path").get<std::string>();
        EXPECT_FALSE(probe(out).has_audio()) << audio.dump();
        fs::remove(out);
    }
}

// Regression: sound that ended before the picture, or had damaged frames, failed the ramp job
// after its whole render ("El video generado esta incompleto o danado").
TEST_F(ClipAudio, SoundShortOrDamagedIsFilledWithSilence) {
    for (const fs::path* clip : {short_sound, damaged}) {
        for (const auto& [job, body] : whole_clip_jobs(*clip)) {
            SCOPED_TRACE(job + " of " + clip->filename().string());
            const Json result = run_clip_job(testkit::job(), body);
            EXPECT_FALSE(result.contains("avisos")) << result.dump();
            const fs::path out = result.at("render_path").get<std::string>();
            const StreamLengths lengths = stream_lengths(out);
            ASSERT_TRUE(lengths.video && lengths.audio);
            EXPECT_NEAR(*lengths.audio, *lengths.video,
                        static_cast<double>(AAC_FRAME_SAMPLES) / SAMPLE_RATE);
            const std::vector<float> sound = decoded_audio(out);
            const std::vector<int> numbers = drawn_frame_numbers(out, WIDTH, HEIGHT);
            EXPECT_GT(loudness(sound, 0.0, 0.2), SOUND_THRESHOLD);
            if (clip == short_sound) {
                // The tone plays up to where source second 1 (frame 30) shows, then silence.
                const std::optional<double> end = shows_at(numbers, 30);
                ASSERT_TRUE(end);
                EXPECT_GT(loudness(sound, *end - 0.1, *end - 0.05), SOUND_THRESHOLD);
                EXPECT_LT(loudness(sound, *end + 0.05, *lengths.video), 1e-3);
            } else {
                // Silence where the damaged frames (source 2.17 s, frame 65) show; the tone
                // back after them, in its place (source 3.33 s, frame 100).
                const std::optional<double> damaged_at = shows_at(numbers, 65);
                const std::optional<double> after = shows_at(numbers, 100);
                ASSERT_TRUE(damaged_at && after);
                EXPECT_LT(loudness(sound, *damaged_at - 0.04, *damaged_at + 0.04), 1e-3);
                EXPECT_GT(loudness(sound, *after - 0.04, *after + 0.04), SOUND_THRESHOLD);
            }
            fs::remove(out);
        }
    }
}

// A finished video never fails for its sound: when the sound can't be laid under it (the
// encoder fails on laying it, or on reading it from a clip that has it), the job delivers the
// video silent and says so.
TEST_F(ClipAudio, SoundThatCannotBeMadeLeavesTheVideoSilentWithANotice) {
    for (const char* failing : {"*-filter_complex*", "*pcm_s16le*"}) {
        const FakeEncoder fake(std::string("case \"$*\" in ") + failing +
                               ") exit 1;; esac; exec /usr/bin/ffmpeg \"$@\"");
        for (const auto& [job, body] : whole_clip_jobs(*steady)) {
            SCOPED_TRACE(job + ", failing " + failing);
            const Json result = run_clip_job(testkit::job(), body);
            ASSERT_TRUE(result.contains("avisos")) << result.dump();
            EXPECT_EQ(result.at("avisos"), Json::array({MSG_SOUND_DROPPED}));
            EXPECT_EQ(std::prev(result.end()).key(), "avisos");  // after the record's own keys
            const fs::path out = result.at("render_path").get<std::string>();
            const ProbeInfo info = probe(out);
            ASSERT_TRUE(info.video());
            EXPECT_GT(info.video()->frames, 30);
            EXPECT_FALSE(info.has_audio());
            // Its own unfinished file (other tests render beside it at the same time).
            EXPECT_FALSE(fs::exists(out.string() + ".part"));
            fs::remove(out);
        }
    }
}

// Regression: the tone dropped from full level to nothing in one sample at both ends of every
// sped-up stretch. Every join now fades, so no step is larger than the tone's own.
TEST_F(ClipAudio, JoinsOfTheSoundNeverJump) {
    const std::vector<float> source = decoded_audio(*steady);
    const double tone_step = largest_step(
        std::vector<float>(source.begin() + SAMPLE_RATE / 10, source.end() - SAMPLE_RATE / 10));
    ASSERT_GT(tone_step, 0.005);  // 440 Hz at 1/8 of full scale
    const Json body = whole_clip_jobs(*steady).at(1).second;
    const fs::path out = run_clip_job(testkit::job(), body).at("render_path").get<std::string>();
    const std::vector<float> sound = decoded_audio(out);
    fs::remove(out);
    // The file's first and last 50 ms hold no join; the AAC decoder's start-up and the end
    // of the file itself lie there.
    ASSERT_GT(sound.size(), static_cast<std::size_t>(SAMPLE_RATE));
    EXPECT_LT(largest_step(std::vector<float>(sound.begin() + SAMPLE_RATE / 20,
                                              sound.end() - SAMPLE_RATE / 20)),
              tone_step * 1.25);
}

}  // namespace
}  // namespace brindo
