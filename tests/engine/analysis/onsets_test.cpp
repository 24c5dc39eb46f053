#include "engine/analysis/onsets.hpp"
#include "engine/analysis/onsets_internal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/analysis/analysis.hpp"
#include "engine/sys/process.hpp"
#include "tests/support/clips.hpp"
#include "tests/support/test_job.hpp"

namespace brindo {
namespace {

using testkit::ffmpeg;
using testkit::TempDir;

// A mono 16-bit WAV of exactly `samples` samples at 22050 Hz, so extraction needs no
// resampling and the count is exact.
std::string make_wav(const TempDir& dir, const std::string& name, const std::string& source,
                     int samples) {
    const auto path = (dir / name).string();
    ffmpeg({"-f", "lavfi", "-i", source + ":sample_rate=22050", "-af",
            "atrim=end_sample=" + std::to_string(samples), "-ac", "1", "-c:a", "pcm_s16le", path});
    return path;
}

TEST(AudioOnsets, ExtractionRunsFfmpegWithTheseArguments) {
    TempDir dir;
    const std::string wav = make_wav(dir, "tone.wav", "sine=frequency=440", 22050);
    std::vector<std::vector<std::string>> seen;
    set_process_observer([&](const std::vector<std::string>& args) { seen.push_back(args); });
    const auto samples = _extract_audio_samples(testkit::job(), wav);
    set_process_observer({});
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], (std::vector<std::string>{"ffmpeg", "-y", "-i", wav, "-vn", "-ac", "1",
                                                 "-ar", "22050", "-f", "s16le", "-"}));
    ASSERT_TRUE(samples);
    const float peak = *std::max_element(samples->begin(), samples->end());
    EXPECT_GT(peak, 0.1f);
    EXPECT_LT(peak, 1.0f);
}

// A range's sound is cut by its decoded timestamps, never by the demuxer's seek, and lasts
// the whole range whatever the decoder drops.
TEST(AudioOnsets, RangeAudioIsCutByTimestampsAndFilledWithSilence) {
    EXPECT_EQ(range_audio_filter(1.0417, 4.0),
              "aresample=async=1:min_hard_comp=0.010000:first_pts=0,"
              "atrim=start=1.041700:end=5.041700,asetpts=PTS-STARTPTS,apad=whole_dur=4.000000");
}

TEST(AudioOnsets, OneSecondIsEnoughAndOneSampleLessIsNot) {
    TempDir dir;
    const auto exact =
        _extract_audio_samples(testkit::job(), make_wav(dir, "a.wav", "sine=frequency=440", 22050));
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->size(), 22050u);
    EXPECT_EQ(onset_envelope(*exact).size(), 42u);
    EXPECT_FALSE(_extract_audio_samples(testkit::job(),
                                        make_wav(dir, "b.wav", "sine=frequency=440", 22049)));
}

TEST(AudioOnsets, AbsentWithoutAudioOrReadableFile) {
    TempDir dir;
    const auto silent_video = testkit::make_test_clip(dir.path(), 1.0);
    EXPECT_FALSE(compute_audio_onset_curve(testkit::job(), silent_video.string(), {3, 6}, 30));
    EXPECT_FALSE(
        compute_audio_onset_curve(testkit::job(), (dir / "missing.mp4").string(), {3, 6}, 30));
}

TEST(AudioOnsets, BeepsPeakAtTheirSamples) {
    TempDir dir;
    const auto clip = (dir / "beeps.mp4").string();
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=30:duration=4", "-f", "lavfi", "-i",
            "sine=frequency=880:duration=4,volume='if(between(t,1,1.15)+between(t,2.5,2.65),1,0)'"
            ":eval=frame",
            "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac",
            "-shortest", clip});
    const CutAnalysis grid = compute_cut_flags(testkit::job(), clip);
    const auto onset =
        compute_audio_onset_curve(testkit::job(), clip, grid.sample_indices, grid.fps);
    ASSERT_TRUE(onset);
    ASSERT_EQ(onset->size(), grid.sample_indices.size());
    // The beeps start at 1.0 s and 2.5 s: frames 30 and 75, samples 9 and 24.
    std::vector<std::size_t> order(onset->size());
    for (std::size_t k = 0; k < order.size(); ++k)
        order[k] = k;
    std::sort(order.begin(), order.end(),
              [&](auto a, auto b) { return (*onset)[a] > (*onset)[b]; });
    EXPECT_EQ(std::min(order[0], order[1]), 9u);
    EXPECT_EQ(std::max(order[0], order[1]), 24u);
    EXPECT_GT((*onset)[order[1]], 10 * (*onset)[order[2]]);

    // An empty grid gives an empty curve when there is audio.
    const auto empty = compute_audio_onset_curve(testkit::job(), clip, {}, grid.fps);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST(AudioOnsets, OnlyRisesCount) {
    // Silence, then an abrupt steady tone, then silence again.
    std::vector<float> samples(3 * AUDIO_SAMPLE_RATE, 0.0f);
    const int on = AUDIO_SAMPLE_RATE, off = 2 * AUDIO_SAMPLE_RATE;
    for (int j = on; j < off; ++j) {
        samples[j] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 440 * j / 22050.0));
    }
    const std::vector<double> env = onset_envelope(samples);
    ASSERT_EQ(env.size(), 1 + (samples.size() - 1024) / 512);
    const double peak = *std::max_element(env.begin(), env.end());
    EXPECT_GT(peak, 1.0);
    for (std::size_t i = 0; i < env.size(); ++i) {
        const long start = static_cast<long>(i) * 512;
        const long end = start + 1024;
        if (start < on && end > on) {
            EXPECT_GT(env[i], 0.0) << "frame over the start " << i;
        } else if (start - 512 >= on && end <= off) {
            EXPECT_LT(env[i], 0.01 * peak) << "frame holding the tone " << i;
        } else if (end <= on || start >= off) {
            // Silence, or the first silent frame after the tone: only falls, so nothing.
            EXPECT_EQ(env[i], 0.0) << "silent frame " << i;
        }
        // A frame over the abrupt end is left alone: the cut spreads energy into other bins.
    }
    EXPECT_EQ(env[0], 0.0);
    const std::vector<double> silence = onset_envelope(std::vector<float>(22050, 0.0f));
    EXPECT_TRUE(std::all_of(silence.begin(), silence.end(), [](double v) { return v == 0.0; }));
}

TEST(AudioOnsets, InterpolationOnTheGrid) {
    // Frame i is centred at (512 i + 512) / 22050 s; at fps 22050, frame number n is n / 22050 s.
    const std::vector<double> env = {0, 10, 20, 40};
    const struct {
        int frame;
        double fps;
        double expected;
    } rows[] = {
        {3, 240, 0},        // 12.5 ms, before the first centre: element 0
        {512, 22050, 0},    // exactly the first centre
        {1024, 22050, 10},  // exactly the second centre
        {1280, 22050, 15},  // half way between the second and third
        {1792, 22050, 30},  // half way between the third and fourth
        {2048, 22050, 40},  // the last centre
        {90, 30, 40},       // far beyond: the last element
    };
    for (const auto& row : rows) {
        const auto out = onsets_on_grid(env, {row.frame}, row.fps);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_DOUBLE_EQ(out[0], row.expected) << row.frame << "@" << row.fps;
    }
    EXPECT_TRUE(onsets_on_grid(env, {}, 30).empty());
}

}  // namespace
}  // namespace brindo
