// Renders that carry the clip's own sound: beeps on known frames must play where those frames
// show in the output, through normal, sped-up and muted stretches.
#include "engine/jobs/clip_audio.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <sstream>

#include "engine/jobs/clip_jobs.hpp"
#include "engine/sys/process.hpp"
#include "tests/support/clips.hpp"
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

// The output's sound, decoded to mono samples.
std::vector<float> decoded_audio(const fs::path& file) {
    const ProcessResult r =
        run_checked({"ffmpeg", "-v", "error", "-i", file.string(), "-map", "0:a:0", "-ac", "1",
                     "-ar", std::to_string(SAMPLE_RATE), "-f", "f32le", "-"});
    std::vector<float> samples(r.out.size() / sizeof(float));
    std::memcpy(samples.data(), r.out.data(), samples.size() * sizeof(float));
    return samples;
}

// Seconds where a sound starts after at least QUIET_BEFORE_ONSET of quiet.
std::vector<double> onsets(const std::vector<float>& samples) {
    std::vector<double> found;
    long long last_loud = -SAMPLE_RATE;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::abs(samples[i]) <= SOUND_THRESHOLD) continue;
        const auto at = static_cast<long long>(i);
        if (at - last_loud > QUIET_BEFORE_ONSET * SAMPLE_RATE)
            found.push_back(static_cast<double>(i) / SAMPLE_RATE);
        last_loud = at;
    }
    return found;
}

class ClipAudio : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = new TempDir();
        beeps = new fs::path(make_beep_clip(dir->path(), "beeps.mp4", 0.0));
        late_audio = new fs::path(make_beep_clip(dir->path(), "late audio.mp4", 0.3));
        silent = new fs::path(make_test_clip(dir->path(), 5.0, FPS, "silent.mp4"));
    }
    static void TearDownTestSuite() {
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
};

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

}  // namespace
}  // namespace brindo
