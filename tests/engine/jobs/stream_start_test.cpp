// Clips whose video and audio streams don't begin at time 0, or not together: frame numbers
// still count from the first video frame, and the audio analysed with a range plays with it.
#include "engine/sys/media_probe.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <thread>

#include "engine/analysis/onsets.hpp"
#include "engine/jobs/clip_jobs.hpp"
#include "engine/jobs/job_common.hpp"
#include "engine/sys/process.hpp"
#include "tests/support/avi_layout.hpp"
#include "tests/support/clips.hpp"
#include "tests/support/test_job.hpp"

namespace brindo {
namespace {
using namespace brindo::testkit;
namespace fs = std::filesystem;

constexpr double FPS = 24000.0 / 1001.0;
constexpr double BODY_FPS = 23.976;  // the rate an editor's timeline reports
constexpr int WIDTH = 160;
constexpr int HEIGHT = 90;
constexpr int FRAMES = 192;  // 8 seconds
constexpr long long TRIM_START = 154;
constexpr long long TRIM_END = 178;
constexpr int BEEP_FRAME = 180;
constexpr double AAC_PRIMING = 0.03;  // the beep starts as this frame shows

std::string video_source() {
    return "color=black:s=160x90:r=24000/1001:d=8";
}

// A 50 ms beep at `seconds` of the audio stream's own clock, in 12 s of silence.
std::string beep_source(double seconds) {
    return "sine=frequency=880:sample_rate=44100:d=12,volume='if(between(t," +
           std::to_string(seconds) + "," + std::to_string(seconds + 0.05) + "),1,0)':eval=frame";
}

// The beep time in the audio's clock that plays with frame BEEP_FRAME, for a file whose first
// video frame shows at `video_start` and whose audio starts at `audio_start`.
double beep_at(double video_start, double audio_start) {
    return BEEP_FRAME / FPS + video_start - audio_start;
}

// An AVI whose first video frame is stamped one frame in: the stream header's start field,
// which the encoder's muxer always writes as 0, set to 1.
void delay_avi_video_by_one_frame(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    in.close();
    const std::size_t header = bytes.find("strh");  // the first stream header: the video's
    ASSERT_NE(header, std::string::npos);
    ASSERT_EQ(bytes.substr(header + 8, 4), "vids");
    const std::size_t start_field = header + 36;  // fourcc, size, type, handler, flags, ...
    bytes[start_field] = 1;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

struct Fixture {
    const char* name;
    double video_start;  // when the first frame shows, seconds of the file's clock
    double audio_start;
};

// How each clip is made; see make_clip.
const Fixture FIXTURES[] = {
    {"start_zero.mp4", 0.0, 0.0},
    {"video_late.mp4", 0.5, 0.0},       // -itsoffset on the video input
    {"audio_late.mp4", 0.0, 0.5},       // -itsoffset on the audio input
    {"both_late.mp4", 10.0, 10.0},      // -output_ts_offset
    {"edit_list.mp4", 1 / FPS, 0.0},    // video shifted a frame by an MP4 edit list
    {"first_frame.avi", 1 / FPS, 0.0},  // AVI stream header start of one frame
};

fs::path make_clip(const fs::path& dir, const Fixture& f) {
    const fs::path out = dir / f.name;
    const std::string name = f.name;
    const std::string beep = beep_source(beep_at(f.video_start, f.audio_start));
    const std::vector<std::string> h264 = {"-c:v",      "libx264",  "-preset",
                                           "ultrafast", "-pix_fmt", "yuv420p"};
    std::vector<std::string> args;
    if (name == "video_late.mp4") {
        // A filtered input that starts late gets its gap filled with copies of its first
        // frame, so the numbered video is encoded first and shifted while it is copied.
        const fs::path video = dir / "numbered_video.mp4";
        args = {"-f", "lavfi", "-i", video_source(), "-vf", NUMBERED_FRAMES_FILTER};
        args.insert(args.end(), h264.begin(), h264.end());
        args.push_back(video.string());
        ffmpeg(args);
        ffmpeg({"-itsoffset", "0.5", "-i", video.string(), "-f", "lavfi", "-i", beep, "-c:v",
                "copy", "-c:a", "aac", "-shortest", out.string()});
        return out;
    }
    args = {"-f", "lavfi", "-i", video_source()};
    if (name == "audio_late.mp4") args.insert(args.end(), {"-itsoffset", "0.5"});
    args.insert(args.end(), {"-f", "lavfi", "-i", beep, "-vf"});
    args.push_back(name == "edit_list.mp4" ? std::string(NUMBERED_FRAMES_FILTER) + ",setpts=PTS+1"
                                           : NUMBERED_FRAMES_FILTER);
    if (name == "first_frame.avi") {
        args.insert(args.end(), {"-c:v", "mpeg4", "-q:v", "2", "-c:a", "pcm_s16le", "-shortest"});
    } else {
        args.insert(args.end(), h264.begin(), h264.end());
        args.insert(args.end(), {"-c:a", "aac", "-shortest"});
    }
    if (name == "both_late.mp4") args.insert(args.end(), {"-output_ts_offset", "10"});
    args.push_back(out.string());
    ffmpeg(args);
    if (name == "first_frame.avi") delay_avi_video_by_one_frame(out);
    return out;
}

std::vector<int> expected_trim() {
    std::vector<int> numbers;
    for (long long n = TRIM_START; n < TRIM_END; ++n)
        numbers.push_back(static_cast<int>(n));
    return numbers;
}

class StreamStart : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = new TempDir();
        for (const Fixture& f : FIXTURES)
            clips.push_back(make_clip(dir->path(), f));
    }
    static void TearDownTestSuite() {
        clips.clear();
        delete dir;
    }
    static inline TempDir* dir = nullptr;
    static inline std::vector<fs::path> clips;
};

TEST_F(StreamStart, ProbeReadsWhereEachStreamBegins) {
    for (std::size_t i = 0; i < clips.size(); ++i) {
        const Fixture& f = FIXTURES[i];
        const StreamStarts starts = probe_stream_starts(testkit::job(), clips[i].string());
        ASSERT_TRUE(starts.video && starts.audio) << f.name;
        // The seek offset is how far the first frame lies after the file's own start; AAC
        // audio starts its priming samples (about 23 ms) before its first sound.
        const double file_start = std::min(f.video_start, f.audio_start);
        EXPECT_NEAR(video_seek_offset(starts), f.video_start - file_start, AAC_PRIMING) << f.name;
        EXPECT_NEAR(*starts.audio - *starts.video, f.audio_start - f.video_start, AAC_PRIMING)
            << f.name;
    }
    const StreamStarts none =
        probe_stream_starts(testkit::job(), (dir->path() / "missing.mp4").string());
    EXPECT_FALSE(none.video);
    EXPECT_FALSE(none.audio);
    EXPECT_EQ(video_seek_offset(none), 0.0);
}

// A job asks its source once where its streams start, however many steps ask it, and asks
// again once the file was written anew.
TEST_F(StreamStart, AJobAsksAFileAgainOnlyOnceItChanged) {
    JobContext job(Json::object(), false);
    const fs::path changing = dir->path() / "changing.mp4";
    fs::copy_file(clips[0], changing, fs::copy_options::overwrite_existing);
    const StreamStarts first = probe_stream_starts(job, changing.string());
    fs::copy_file(clips[1], changing, fs::copy_options::overwrite_existing);
    fs::last_write_time(changing, fs::last_write_time(changing) + std::chrono::seconds(1));
    const StreamStarts again = probe_stream_starts(job, changing.string());
    ASSERT_TRUE(first.video && again.video);
    EXPECT_NEAR(video_seek_offset(first), 0.0, AAC_PRIMING);
    EXPECT_NEAR(video_seek_offset(again), FIXTURES[1].video_start, AAC_PRIMING);
    // Asked from several threads at once, every one gets the same answer.
    std::vector<std::thread> askers;
    std::vector<double> offsets(4, -1.0);
    for (std::size_t i = 0; i < offsets.size(); ++i)
        askers.emplace_back([&, i] {
            offsets[i] = video_seek_offset(probe_stream_starts(job, changing.string()));
        });
    for (std::thread& t : askers)
        t.join();
    for (const double offset : offsets)
        EXPECT_EQ(offset, video_seek_offset(again));
}

// Regression: a trim from frame 154 began with frame 153 on the AVI (a flash of the previous
// shot), with frame 143 on the late video, and with frame 154 twice (every later frame one
// place off) on the edit-list MP4 and the clip shifted by ten seconds.
TEST_F(StreamStart, TrimmedClipHoldsExactlyTheRangesFrames) {
    for (std::size_t i = 0; i < clips.size(); ++i) {
        const fs::path trimmed = dir->path() / (std::string("trim_") + FIXTURES[i].name + ".mp4");
        _trim_clip_to_file(testkit::job(), clips[i].string(), TRIM_START, TRIM_END, BODY_FPS,
                           trimmed.string());
        EXPECT_EQ(drawn_frame_numbers(trimmed, WIDTH, HEIGHT), expected_trim()) << FIXTURES[i].name;
    }
}

// Regression: the speed-up job read the same wrong frames as the trim.
TEST_F(StreamStart, SpeedUpJobRendersTheRangesFrames) {
    for (std::size_t i = 0; i < clips.size(); ++i) {
        Json body = Json::object();
        body["hyperlapse_only"] = true;
        body["clip_file_path"] = clips[i].string();
        body["source_start_frame"] = TRIM_START;
        body["source_end_frame"] = TRIM_END;
        body["source_fps"] = BODY_FPS;
        body["hyperlapse_speed"] = 1;
        body["custom_name"] = std::string("stream-start-") + FIXTURES[i].name;
        const std::string out = run_clip_job(testkit::job(), body).at("render_path");
        const std::vector<int> numbers = drawn_frame_numbers(out, WIDTH, HEIGHT);
        fs::remove(out);
        // At speed 1 the render holds the range's frames one for one.
        EXPECT_EQ(numbers, expected_trim()) << FIXTURES[i].name;
    }
}

// Regression: on clips whose audio and video start apart, the audio copy of a range was taken
// from the wrong place, so onsets landed frames away from the sound.
TEST_F(StreamStart, OnsetOfTheRangeLandsOnTheBeepsFrame) {
    const double start = TRIM_START / BODY_FPS;
    const double duration = (FRAMES - TRIM_START) / BODY_FPS;
    std::vector<int> every_frame;
    for (int n = 0; n < FRAMES - TRIM_START; ++n)
        every_frame.push_back(n);
    for (std::size_t i = 0; i < clips.size(); ++i) {
        const auto curve = onset_curve_of_range(testkit::job(), clips[i].string(), start, duration,
                                                every_frame, FPS);
        ASSERT_TRUE(curve.has_value()) << FIXTURES[i].name;
        const auto strongest =
            std::distance(curve->begin(), std::max_element(curve->begin(), curve->end()));
        EXPECT_NEAR(static_cast<double>(strongest), BEEP_FRAME - TRIM_START, 1.0)
            << FIXTURES[i].name;
    }
}

// An AVI as VirtualDub-style muxers write them: MPEG-4 Part 2 video with B-frames (its first
// frame comes out stamped one frame in, and half its packets carry no presentation time), AC3
// sound at 48 kHz whose first chunk holds half a second of it, and a beep as frame
// AVI_BEEP_FRAME shows.
constexpr int AVI_BEEP_FRAME = 24;
constexpr int AVI_SAMPLE_RATE = 48000;
constexpr double AVI_PRELOAD_SECONDS = 0.5;
// How far the sound of a frame may play from it.
constexpr double AVI_SYNC_TOLERANCE = 0.02;

class PreloadedAvi : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = new TempDir();
        const fs::path plain = dir->path() / "plain.avi";
        // The decoder gives frame n at (n + 1) / FPS: the beep goes there.
        const double beep = (AVI_BEEP_FRAME + 1) / FPS;
        ffmpeg({"-f",
                "lavfi",
                "-i",
                video_source(),
                "-f",
                "lavfi",
                "-i",
                "sine=frequency=880:sample_rate=48000:d=8,volume='if(between(t," +
                    std::to_string(beep) + "," + std::to_string(beep + 0.05) + "),1,0)':eval=frame",
                "-vf",
                NUMBERED_FRAMES_FILTER,
                "-c:v",
                "mpeg4",
                "-q:v",
                "2",
                "-bf",
                "2",
                "-c:a",
                "ac3",
                "-ac",
                "2",
                "-shortest",
                plain.string()});
        clip = new fs::path(dir->path() / "preloaded.avi");
        preload_avi_audio(plain, *clip, AVI_PRELOAD_SECONDS);
    }
    static void TearDownTestSuite() {
        delete clip;
        delete dir;
    }
    static inline TempDir* dir = nullptr;
    static inline fs::path* clip = nullptr;
};

TEST_F(PreloadedAvi, TheFixtureIsWhatItSays) {
    const StreamStarts starts = probe_stream_starts(testkit::job(), clip->string());
    ASSERT_TRUE(starts.video && starts.audio);
    EXPECT_NEAR(*starts.video - starts.file_start, 1 / FPS, 1e-3);
    // Read in order from its start, the file plays its frames and its beep where they belong.
    EXPECT_EQ(drawn_frame_numbers(*clip, WIDTH, HEIGHT).front(), 0);
    const std::vector<double> beeps =
        sound_onsets(decoded_sound(*clip, AVI_SAMPLE_RATE), AVI_SAMPLE_RATE, 0.1, 0.5);
    ASSERT_EQ(beeps.size(), 1u);
    EXPECT_NEAR(beeps[0], (AVI_BEEP_FRAME + 1) / FPS, AVI_SYNC_TOLERANCE);
}

// Regression: the copy of a range's sound began 0.48 s into the sound of its first frame,
// so onsets landed 11 frames early and the sound of a render played ahead of its picture.
TEST_F(PreloadedAvi, SoundOfARangeStartsWithItsFirstFrame) {
    const std::vector<int> first_frames = {0, 5};
    for (const int first : first_frames) {
        SCOPED_TRACE("range from frame " + std::to_string(first));
        const double start = first / BODY_FPS;
        const double duration = (FRAMES - first) / BODY_FPS;
        const fs::path wav = dir->path() / ("range " + std::to_string(first) + ".wav");
        ASSERT_TRUE(
            copy_range_audio(testkit::job(), clip->string(), start, duration, wav.string()));
        const std::vector<double> beeps =
            sound_onsets(decoded_sound(wav, AVI_SAMPLE_RATE), AVI_SAMPLE_RATE, 0.1, 0.5);
        ASSERT_EQ(beeps.size(), 1u);
        EXPECT_NEAR(beeps[0], (AVI_BEEP_FRAME - first) / FPS, AVI_SYNC_TOLERANCE);

        std::vector<int> every_frame;
        for (int n = 0; n < FRAMES - first; ++n)
            every_frame.push_back(n);
        const auto curve =
            onset_curve_of_range(testkit::job(), clip->string(), start, duration, every_frame, FPS);
        ASSERT_TRUE(curve.has_value());
        const auto strongest =
            std::distance(curve->begin(), std::max_element(curve->begin(), curve->end()));
        EXPECT_NEAR(static_cast<double>(strongest), AVI_BEEP_FRAME - first, 1.0);
    }
}

// Regression: a range from frame 0 began with frame 1 shown twice (the encoder's seek to the
// file's start failed and it went on from where probing had left the file), and every job
// from frame 0 said the clip had frames of varying duration.
TEST_F(PreloadedAvi, RangeFromFrameZeroHoldsTheSourcesFrames) {
    constexpr int END = 48;
    std::vector<int> expected;
    for (int n = 0; n < END; ++n)
        expected.push_back(n);
    const fs::path trimmed = dir->path() / "trim.mp4";
    _trim_clip_to_file(testkit::job(), clip->string(), 0, END, BODY_FPS, trimmed.string());
    EXPECT_EQ(drawn_frame_numbers(trimmed, WIDTH, HEIGHT), expected);
    EXPECT_FALSE(frame_durations_vary(testkit::job(), clip->string(), 0.0, END / BODY_FPS));

    Json body = Json::object();
    body["hyperlapse_only"] = true;
    body["clip_file_path"] = clip->string();
    body["source_start_frame"] = 0;
    body["source_end_frame"] = END;
    body["source_fps"] = BODY_FPS;
    body["hyperlapse_speed"] = 1;
    body["custom_name"] = "preloaded-speed-up";
    const std::string out = run_clip_job(testkit::job(), body).at("render_path");
    EXPECT_EQ(drawn_frame_numbers(out, WIDTH, HEIGHT), expected);
    fs::remove(out);
}

// The whole road of a ramp job with sound from frame 0: the first frame is frame 0, the beep
// plays as its frame shows, and nothing is said about frame durations.
TEST_F(PreloadedAvi, RampJobWithSoundFromFrameZero) {
    Json body = Json::object();
    body["clip_file_path"] = clip->string();
    body["source_start_frame"] = 0;
    body["source_end_frame"] = 120;
    body["source_fps"] = BODY_FPS;
    body["slow_intensity"] = 60;
    body["smoothness"] = 50;
    body["marker_slow_ranges"] = Json::parse("[[70, 90]]");
    body["audio"] = true;
    body["custom_name"] = "preloaded-ramp";
    const Json result = run_clip_job(testkit::job(), body);
    EXPECT_FALSE(result.contains("avisos")) << result.dump();
    const fs::path out = result.at("render_path").get<std::string>();
    const std::vector<int> numbers = drawn_frame_numbers(out, WIDTH, HEIGHT);
    const std::vector<double> beeps =
        sound_onsets(decoded_sound(out, AVI_SAMPLE_RATE), AVI_SAMPLE_RATE, 0.1, 0.5);
    fs::remove(out);
    ASSERT_GT(numbers.size(), static_cast<std::size_t>(AVI_BEEP_FRAME));
    EXPECT_EQ(numbers[0], 0);
    EXPECT_EQ(numbers[AVI_BEEP_FRAME], AVI_BEEP_FRAME);  // before the ramp: one for one
    ASSERT_EQ(beeps.size(), 1u);
    EXPECT_NEAR(beeps[0], AVI_BEEP_FRAME / FPS, AVI_SYNC_TOLERANCE);
}

}  // namespace
}  // namespace brindo
