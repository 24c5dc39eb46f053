// Ramps that keep their sound: beeps on known frames inside a ramp must play where those frames
// show in the output, through both transitions and the slow core, with no jump at the joins.
#include "engine/render/ramp_sound.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

#include "engine/jobs/clip_jobs.hpp"
#include "engine/jobs/job_common.hpp"
#include "engine/jobs/ramp_job.hpp"
#include "tests/support/clips.hpp"
#include "tests/support/test_job.hpp"

namespace brindo {
namespace {
using namespace brindo::testkit;
namespace fs = std::filesystem;

constexpr int WIDTH = 160;
constexpr int HEIGHT = 90;
constexpr int SAMPLE_RATE = 48000;
constexpr int AAC_FRAME_SAMPLES = 1024;
constexpr double BEEP_SECONDS = 0.04;
// A fifth of the beeps' level: a slowed-down attack swells in over a few milliseconds, and
// its start is where it becomes clearly audible, not the first trace of it.
constexpr double SOUND_THRESHOLD = 0.1;
constexpr double QUIET_BEFORE_ONSET = 0.1;
constexpr double SYNC_TOLERANCE = 0.02;
constexpr long long CLIP_FRAMES = 120;
// The slow marker range: a ramp down from frame 30, the core, a ramp back up to frame 90.
constexpr long long RAMP_FROM = 30;
constexpr long long RAMP_TO = 90;
// Away from the drawn numbers' wraps (multiples of 16). Before the ramp, in the ramp down, in the
// core (twice), in the ramp up, after the ramp.
const std::vector<int> BEEP_FRAMES = {12, 35, 52, 70, 86, 105};

struct Rate {
    const char* text;  // as ffmpeg's lavfi sources take it
    double fps;
};

// A numbered clip of CLIP_FRAMES frames at `rate` whose audio beeps as each of BEEP_FRAMES
// shows, or, with `steady`, a continuous 440 Hz tone.
fs::path make_clip(const fs::path& dir, const Rate& rate, bool steady) {
    std::string sound = "0.5*sin(2*PI*1000*t)*(";
    for (std::size_t i = 0; i < BEEP_FRAMES.size(); ++i) {
        const double at = BEEP_FRAMES[i] / rate.fps;
        if (i > 0) sound += "+";
        sound.append("between(t,").append(std::to_string(at)).append(",");
        sound.append(std::to_string(at + BEEP_SECONDS)).append(")");
    }
    sound += ")";
    if (steady) sound = "0.125*sin(2*PI*440*t)";
    const double seconds = CLIP_FRAMES / rate.fps;
    const fs::path out =
        dir / (std::string(steady ? "tone " : "beeps ") + std::to_string(rate.fps) + ".mp4");
    ffmpeg({"-f",
            "lavfi",
            "-i",
            "color=black:s=160x90:r=" + std::string(rate.text) + ":d=" + std::to_string(seconds),
            "-f",
            "lavfi",
            "-i",
            "aevalsrc='" + sound + "':s=48000:d=" + std::to_string(seconds + 0.2),
            "-vf",
            NUMBERED_FRAMES_FILTER,
            "-t",
            std::to_string(seconds),
            "-c:v",
            "libx264",
            "-preset",
            "ultrafast",
            "-pix_fmt",
            "yuv420p",
            "-c:a",
            "aac",
            out.string()});
    return out;
}

// The source moment each output frame shows, read from the drawn number's grey levels: an
// in-between frame is a blend of its two neighbours, so its level tells how far between
// them it stands.
std::vector<double> shown_moments(const fs::path& file) {
    const ProcessResult r =
        run_checked({"ffmpeg", "-v", "error", "-i", file.string(), "-map", "0:v:0", "-fps_mode",
                     "passthrough", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"});
    const std::size_t frame_bytes = static_cast<std::size_t>(WIDTH) * HEIGHT * 3 / 2;
    std::vector<double> moments;
    for (std::size_t at = 0; at + frame_bytes <= r.out.size(); at += frame_bytes) {
        const auto level = [&](int x) {
            return static_cast<unsigned char>(r.out[at + (HEIGHT / 2) * WIDTH + x]);
        };
        const double low = (level(WIDTH / 4) - 8) / 16.0;
        const double high = std::lround((level(WIDTH * 3 / 4) - 8) / 16.0);
        moments.push_back(high * 16 + low);
    }
    return moments;
}

// Output seconds where the picture passes source frame `frame`; absent when it never does.
std::optional<double> shows_at(const std::vector<double>& moments, int frame, double out_fps) {
    for (std::size_t k = 0; k + 1 < moments.size(); ++k) {
        const double a = moments[k], b = moments[k + 1];
        // Near a wrap of the low digit (15 to 16) the levels blend across it and mean nothing.
        if (b - a > 3 || b < a) continue;
        if (a <= frame && frame < b) return (k + (frame - a) / (b - a)) / out_fps;
        if (a == frame) return k / out_fps;
    }
    return std::nullopt;
}

double largest_step(const std::vector<float>& samples, std::size_t from, std::size_t to) {
    double largest = 0;
    for (std::size_t i = from + 1; i < std::min(to, samples.size()); ++i)
        largest = std::max(largest, static_cast<double>(std::abs(samples[i] - samples[i - 1])));
    return largest;
}

Json ramp_body(const fs::path& clip, double fps, double slow_intensity) {
    Json body = Json::object();
    body["clip_file_path"] = clip.string();
    body["source_start_frame"] = 0;
    body["source_end_frame"] = CLIP_FRAMES;
    body["source_fps"] = fps;
    body["slow_intensity"] = slow_intensity;
    body["smoothness"] = 0;
    body["marker_slow_ranges"] = Json::array({Json::array({RAMP_FROM, RAMP_TO})});
    body["audio"] = true;
    body["audio_rampas"] = "estirar";
    return body;
}

class RampSoundJob : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { dir = new TempDir(); }
    static void TearDownTestSuite() { delete dir; }
    static inline TempDir* dir = nullptr;
};

TEST_F(RampSoundJob, BeepsInsideRampsPlayWhereTheirFramesShow) {
    const struct {
        Rate rate;
        double slow_intensity;  // 100 gives a 0.25x core, 200/3 a 0.5x one
    } rows[] = {{{"24", 24.0}, 100.0},
                {{"30000/1001", 30000.0 / 1001}, 100.0},
                {{"24", 24.0}, 200.0 / 3},
                {{"30000/1001", 30000.0 / 1001}, 200.0 / 3}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.rate.text) + " fps, slow intensity " +
                     std::to_string(row.slow_intensity));
        const fs::path clip = make_clip(dir->path(), row.rate, false);
        const Json result =
            run_clip_job(testkit::job(), ramp_body(clip, row.rate.fps, row.slow_intensity));
        ASSERT_FALSE(result.contains("avisos")) << result.dump();
        const fs::path out = result.at("render_path").get<std::string>();
        const StreamLengths lengths = stream_lengths(out);
        ASSERT_TRUE(lengths.video && lengths.audio);
        EXPECT_NEAR(*lengths.audio, *lengths.video,
                    static_cast<double>(AAC_FRAME_SAMPLES) / SAMPLE_RATE);

        const std::vector<double> moments = shown_moments(out);
        const std::vector<double> heard = sound_onsets(decoded_sound(out, SAMPLE_RATE), SAMPLE_RATE,
                                                       SOUND_THRESHOLD, QUIET_BEFORE_ONSET);
        ASSERT_EQ(heard.size(), BEEP_FRAMES.size());
        for (std::size_t i = 0; i < heard.size(); ++i) {
            const std::optional<double> shown = shows_at(moments, BEEP_FRAMES[i], row.rate.fps);
            ASSERT_TRUE(shown) << "frame " << BEEP_FRAMES[i] << " is not in the output";
            EXPECT_NEAR(heard[i], *shown, SYNC_TOLERANCE) << "frame " << BEEP_FRAMES[i];
        }
        fs::remove(out);
    }
}

// A steady tone through the ramp: no sample steps further than the tone's own anywhere, the
// joins with the stretches at normal speed included.
TEST_F(RampSoundJob, ToneRunsThroughTheJoinsWithoutAJump) {
    const Rate rate{"24", 24.0};
    const fs::path clip = make_clip(dir->path(), rate, true);
    const std::vector<float> source = decoded_sound(clip, SAMPLE_RATE);
    const double tone_step =
        largest_step(source, SAMPLE_RATE / 10, source.size() - SAMPLE_RATE / 5);
    ASSERT_GT(tone_step, 0.005);
    const fs::path out = run_clip_job(testkit::job(), ramp_body(clip, rate.fps, 100.0))
                             .at("render_path")
                             .get<std::string>();
    const std::vector<float> sound = decoded_sound(out, SAMPLE_RATE);
    fs::remove(out);
    ASSERT_GT(sound.size(), static_cast<std::size_t>(SAMPLE_RATE));
    // The first and last 100 ms hold no join; the AAC decoder starts and the file ends there.
    const std::size_t edge = SAMPLE_RATE / 10;
    EXPECT_LT(largest_step(sound, edge, sound.size() - edge), tone_step * 1.25);
    // And the tone never drops out: every 10 ms holds some of it.
    for (std::size_t at = edge; at + SAMPLE_RATE / 100 < sound.size() - edge;
         at += SAMPLE_RATE / 100) {
        float peak = 0;
        for (std::size_t i = at; i < at + SAMPLE_RATE / 100; ++i)
            peak = std::max(peak, std::abs(sound[i]));
        ASSERT_GT(peak, 0.06) << "the tone drops out at " << static_cast<double>(at) / SAMPLE_RATE;
    }
}

TEST(RampSoundFields, BadValuesAreRefusedInSpanish) {
    const struct {
        Json value;
        const char* field;
        const char* error;  // nullptr: accepted
    } rows[] = {
        {"silencio", "audio_rampas", nullptr},
        {"estirar", "audio_rampas", nullptr},
        {nullptr, "audio_rampas", nullptr},
        {"Estirar", "audio_rampas", MSG_BAD_RAMP_SOUND},
        {true, "audio_rampas", MSG_BAD_RAMP_SOUND},
        {true, "al_pulso", nullptr},
        {false, "al_pulso", nullptr},
        {nullptr, "al_pulso", nullptr},
        {"si", "al_pulso", MSG_BAD_BEAT_LOCK},
        {1, "al_pulso", MSG_BAD_BEAT_LOCK},
    };
    for (const auto& row : rows) {
        Json body = Json::parse(R"({"clip_file_path": "a", "source_start_frame": 0,
            "source_end_frame": 1, "source_fps": 30, "slow_intensity": 1, "smoothness": 1})");
        body[row.field] = row.value;
        SCOPED_TRACE(body.dump());
        if (row.error) {
            try {
                ramp_params_from_body(body);
                ADD_FAILURE() << "accepted";
            } catch (const ApplyError& e) {
                EXPECT_STREQ(e.what(), row.error);
            }
        } else {
            const RampJobParams p = ramp_params_from_body(body);
            EXPECT_EQ(p.audio_rampas == RampSound::stretch, row.value == "estirar");
            EXPECT_EQ(p.al_pulso, row.value == true && std::string(row.field) == "al_pulso");
        }
    }
    const RampJobParams plain = ramp_params_from_body(Json::parse(R"({"clip_file_path": "a",
        "source_start_frame": 0, "source_end_frame": 1, "source_fps": 30, "slow_intensity": 1,
        "smoothness": 1})"));
    EXPECT_EQ(plain.audio_rampas, RampSound::silence);
    EXPECT_FALSE(plain.al_pulso);
}

}  // namespace
}  // namespace brindo
