#include "engine/jobs/ramp_job.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "engine/base/steps.hpp"
#include "engine/jobs/clip_jobs.hpp"
#include "engine/jobs/job_common.hpp"
#include "engine/jobs/ramp_job_internal.hpp"
#include "engine/sys/process.hpp"
#include "tests/support/clips.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/job_bodies.hpp"
#include "tests/support/recorded_runs.hpp"
#include "tests/support/test_job.hpp"

namespace brindo {
namespace {
using namespace brindo::testkit;
using testkit::RecordedRuns;
namespace fs = std::filesystem;

constexpr double FRAME = 1.0 / 30.0;

// Clips shared by the whole suite, made once: a still background whose box moves fast only
// from 5 s to 7 s of 12 s, the same with beeps in its audio, and an 8-second test pattern.
struct Media {
    TempDir dir;
    fs::path burst, beeps, pattern, hundred_frames, three_frames, ten_frames;
    Media() {
        // A small textured square still except from 5 s to 7 s, when it sweeps the frame.
        const std::string box =
            "color=c=0x303030:s=320x180:r=30:d=12[bg];"
            "testsrc2=s=40x40:r=30:d=12[fg];"
            "[bg][fg]overlay=x='if(between(t,5,7),mod((t-5)*700,280),20)':y=70:shortest=1";
        burst = dir / "burst clip.mp4";
        ffmpeg({"-filter_complex", box, "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                "yuv420p", burst.string()});
        beeps = dir / "beeps.mp4";
        ffmpeg(
            {"-filter_complex", box, "-f", "lavfi", "-i",
             "sine=frequency=880:duration=12,volume='if(between(t,2,2.15)+between(t,9,9.15),1,0)'"
             ":eval=frame",
             "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac",
             "-shortest", beeps.string()});
        pattern = make_test_clip(dir.path(), 8.0, 30, "pattern.mp4");
        hundred_frames = make_test_clip(dir.path(), 4.0, 25, "hundred.mp4");
        three_frames = make_test_clip(dir.path(), 0.1, 30, "three.mp4");
        ten_frames = make_test_clip(dir.path(), 10.0 / 30.0, 30, "ten.mp4");
    }
};

class RampJob : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        media = new Media();
        tmp = new TempDir();
        setenv("TMPDIR", tmp->path().c_str(), 1);
        backend = new FakeBackend();
        backend_url = new ScopedBackendUrl(backend->base_url());
    }
    static void TearDownTestSuite() {
        unsetenv("TMPDIR");
        delete backend_url;
        delete backend;
        delete tmp;
        delete media;
    }
    void TearDown() override {
        // Trimmed clips, audio copies and assembly folders never outlive a job.
        EXPECT_TRUE(fs::is_empty(tmp->path())) << "temporary files left behind";
    }

    static Json body_for(const fs::path& clip, double frames, const Json& extra) {
        return ramp_job_body(clip, 0, frames, extra);
    }

    // Runs a job the way the service's runner does and returns the record it would store:
    // the user's message alone for ApplyError, the message with a trace for anything else.
    static Json run(const Json& body) {
        Json record = Json::object();
        try {
            Json result = run_clip_job(testkit::job(), body);
            record["status"] = "done";
            record["result"] = std::move(result);
        } catch (const ApplyError& e) {
            record["status"] = "error";
            record["error"] = e.what();
        } catch (const std::exception& e) {
            record["status"] = "error";
            record["error"] = e.what();
            record["traceback"] = exception_type_name(std::current_exception());
        }
        return record;
    }

    static Json run_done(const Json& body) {
        Json record = run(body);
        EXPECT_EQ(record.value("status", ""), "done") << record.dump();
        return record.value("result", Json::object());
    }

    static inline Media* media = nullptr;
    static inline TempDir* tmp = nullptr;
    static inline FakeBackend* backend = nullptr;
    static inline ScopedBackendUrl* backend_url = nullptr;
};

double last_end(const Json& spans) {
    return spans.back().at("end_seconds").get<double>();
}

TEST_F(RampJob, AutoFindsTheBurstAndReportsWhereItLands) {
    const Json result = run_done(body_for(media->burst, 360, Json::object()));
    const std::string path = result.at("render_path");
    EXPECT_EQ(fs::path(path).parent_path(), RENDERS_DIR());
    EXPECT_EQ(fs::path(path).filename().string().rfind("vimbal_burst clip_", 0), 0u);
    const std::vector<std::string> keys = {"render_path",       "ramps",
                                           "ramps_are_fast",    "fast_segments",
                                           "used_ai",           "credits_remaining",
                                           "no_audio_fallback", "sharp_slow_fallback"};
    std::vector<std::string> got;
    for (const auto& [key, value] : result.items())
        got.push_back(key);
    EXPECT_EQ(got, keys);
    EXPECT_EQ(result.at("ramps_are_fast"), false);
    EXPECT_EQ(result.at("fast_segments"), Json::array());
    EXPECT_EQ(result.at("used_ai"), false);
    EXPECT_TRUE(result.at("credits_remaining").is_null());
    EXPECT_EQ(result.at("no_audio_fallback"), false);

    ASSERT_EQ(result.at("ramps").size(), 1u);
    const Json& span = result.at("ramps")[0];
    // Without contrast the span is the whole ramp piece, which starts where it starts in the
    // input (normal speed before it) and holds the burst slowed down.
    EXPECT_GT(span.at("start_seconds").get<double>(), 3.0);
    EXPECT_LT(span.at("start_seconds").get<double>(), 6.5);
    const ProbeInfo info = probe(path);
    EXPECT_FALSE(info.has_audio());
    EXPECT_GT(info.duration, 12.5);
    EXPECT_GT(span.at("end_seconds").get<double>() - span.at("start_seconds").get<double>(), 2.0);
    EXPECT_LT(span.at("end_seconds").get<double>(), info.duration);
}

TEST_F(RampJob, MarkersOutOfOrderWithCurvesContrastAndAFastRange) {
    // Ramps with their 1.5 s leads at 0-3.5 s and 4.5-8 s, a fast range in the gap.
    Json extra = Json::parse(R"({"marker_slow_ranges": [[180, 195], [45, 60]],
        "marker_fast_ranges": [[110, 130]], "ramp_curves": ["linear", "hold"],
        "contrast": true, "fast_intensity": 100})");
    const Json result = run_done(body_for(media->pattern, 240, extra));
    const Json& ramps = result.at("ramps");
    ASSERT_EQ(ramps.size(), 2u);
    // Each ramp keeps its own piece: the first range received lies later in the output.
    EXPECT_GT(ramps[0].at("start_seconds").get<double>(), ramps[1].at("end_seconds").get<double>());
    EXPECT_EQ(result.at("ramps_are_fast"), false);

    const Json& fast = result.at("fast_segments");
    // The rendered fast range and 0.3 s leads (1.5 s of input at 5x) around both ramps.
    ASSERT_EQ(fast.size(), 5u) << result.dump();
    for (std::size_t i = 1; i < fast.size(); ++i) {
        EXPECT_LE(fast[i - 1].at("start_seconds").get<double>(),
                  fast[i].at("start_seconds").get<double>());
    }
    int leads = 0;
    for (const Json& f : fast) {
        const double length =
            f.at("end_seconds").get<double>() - f.at("start_seconds").get<double>();
        if (std::abs(length - 0.3) < 1e-9) ++leads;
    }
    EXPECT_EQ(leads, 4) << result.dump();
    // The last ramp's lead-out ends the clip, so its span ends where the file ends.
    const ProbeInfo info = probe(result.at("render_path").get<std::string>());
    EXPECT_NEAR(last_end(fast), info.duration, 2 * FRAME);
    EXPECT_FALSE(info.has_audio());
}

TEST_F(RampJob, MarkerFastRangeOnlyAndAnUnknownCurve) {
    const Json only_fast = run_done(body_for(
        media->pattern, 240,
        Json::parse(
            R"({"marker_slow_ranges": [], "marker_fast_ranges": [[60, 30]], "slow_intensity": 50})")));
    EXPECT_EQ(only_fast.at("ramps"), Json::array());
    ASSERT_EQ(only_fast.at("fast_segments").size(), 1u);
    const Json& span = only_fast.at("fast_segments")[0];
    // A range whose end is not after its start becomes one frame, played fast.
    EXPECT_NEAR(span.at("start_seconds").get<double>(), 2.0, 1e-9);
    EXPECT_GT(span.at("end_seconds").get<double>(), 2.0);
    EXPECT_NEAR(probe(only_fast.at("render_path").get<std::string>()).duration, 8.0, 3 * FRAME);

    const Json failed = run(body_for(
        media->pattern, 240,
        Json::parse(
            R"({"marker_slow_ranges": [[30, 60], [120, 150]], "ramp_curves": ["ease", "wobble"]})")));
    EXPECT_EQ(failed.at("status"), "error");
    EXPECT_NE(failed.at("error").get<std::string>().find("'wobble'"), std::string::npos);
    EXPECT_TRUE(failed.contains("traceback"));
}

TEST_F(RampJob, FastBurstCoresAndAlternateRhythm) {
    const Json fast_cores = run_done(
        body_for(media->burst, 360, Json::parse(R"({"slow_intensity": 0, "fast_intensity": 60})")));
    EXPECT_EQ(fast_cores.at("ramps_are_fast"), true);
    EXPECT_EQ(fast_cores.at("sharp_slow_fallback"), true);
    ASSERT_EQ(fast_cores.at("ramps").size(), 1u);
    EXPECT_LT(probe(fast_cores.at("render_path").get<std::string>()).duration, 12.0);

    // Long still stretches around the burst are found; at fast intensity 0 they and the
    // contrast leads play at normal speed, so only the found stretches are reported, each at
    // least as long as the finder's shortest stretch (3 s).
    const Json rhythm = run_done(body_for(
        media->burst, 360,
        Json::parse(R"({"alternate_rhythm": true, "contrast": true, "fast_intensity": 0})")));
    ASSERT_FALSE(rhythm.at("fast_segments").empty());
    for (const Json& f : rhythm.at("fast_segments")) {
        EXPECT_GE(f.at("end_seconds").get<double>() - f.at("start_seconds").get<double>(),
                  3.0 - 1e-9);
    }
    EXPECT_EQ(rhythm.at("ramps").size(), 1u);
}

TEST_F(RampJob, MusicFollowsTheAudioOrFallsBack) {
    RecordedRuns recorded;
    const Json with_audio = run_done(body_for(media->beeps, 360, Json{{"mode", "MUSIC"}}));
    // The onsets come from a lossless copy of the source range, decoded from the file's start
    // and cut by its timestamps to the trimmed clip's range.
    std::vector<std::string> copy;
    for (const auto& args : recorded.runs()) {
        if (std::find(args.begin(), args.end(), "pcm_s16le") != args.end()) copy = args;
    }
    ASSERT_EQ(copy.size(), 13u);
    EXPECT_EQ(std::vector<std::string>(copy.begin(), copy.end() - 1),
              (std::vector<std::string>{
                  "ffmpeg", "-y", "-err_detect", "ignore_err", "-i", media->beeps.string(), "-map",
                  "0:a:0", "-af",
                  "aresample=async=1:min_hard_comp=0.010000:first_pts=0,atrim=start=0.000000:"
                  "end=12.000000,asetpts=PTS-STARTPTS,apad=whole_dur=12.000000",
                  "-c:a", "pcm_s16le"}));
    EXPECT_EQ(fs::path(copy.back()).extension(), ".wav");
    EXPECT_EQ(with_audio.at("no_audio_fallback"), false);
    EXPECT_FALSE(with_audio.at("ramps").empty());
    EXPECT_FALSE(probe(with_audio.at("render_path").get<std::string>()).has_audio());

    const Json silent = run_done(body_for(media->burst, 360, Json{{"mode", "MUSIC"}}));
    EXPECT_EQ(silent.at("no_audio_fallback"), true);
    EXPECT_EQ(silent.at("ramps").size(), 1u);
}

// Only the selection matters here, so the jobs stop at their plans: the record is the one the
// render would give (the plan tests hold it to that).
TEST_F(RampJob, TurboChoosesOrFallsBackSilently) {
    const auto planned = [](Json extra) {
        extra["solo_plan"] = true;
        return run_done(body_for(media->burst, 360, extra));
    };
    const Json local = planned(Json::object());
    const std::size_t before = backend->requests().size();

    for (const char* mode : {"SPORTS", "DRONE", "auto"}) {
        planned(Json{{"mode", mode}, {"turbo", true}, {"activation_code", "TB-1"}});
    }
    EXPECT_EQ(backend->requests().size(), before);  // only AUTO, spelt exactly, asks the model

    backend->reply_with(canned("detail_402"));
    const Json fallback = planned(Json{{"turbo", true}, {"activation_code", "TB-1"}});
    EXPECT_EQ(backend->requests().size(), before + 1);
    EXPECT_EQ(fallback.at("used_ai"), false);
    EXPECT_TRUE(fallback.at("credits_remaining").is_null());
    EXPECT_EQ(fallback.at("ramps"), local.at("ramps"));

    backend->reply_with(canned("tool_reply"));
    const Json chosen = planned(Json{{"turbo", true}, {"activation_code", "TB-1"}});
    EXPECT_EQ(chosen.at("used_ai"), true);
    EXPECT_FALSE(chosen.at("credits_remaining").is_null());
    EXPECT_FALSE(chosen.at("ramps").empty());
}

TEST_F(RampJob, UserMessagesInTheirOrder) {
    const struct {
        fs::path clip;
        double frames;
        Json extra;
        std::string message;
    } rows[] = {
        {"", 10, Json::object(), MSG_EMPTY_CLIP_PATH},
        {media->pattern, 240, Json{{"manual_start_pct", 20}, {"manual_end_pct", 20}},
         MSG_MANUAL_RANGE},
        {media->three_frames, 1, Json{{"manual_start_pct", 0}, {"manual_end_pct", 50}},
         MSG_CLIP_TOO_SHORT},
        {media->three_frames, 1, Json{{"marker_slow_ranges", Json::array()}}, MSG_CLIP_TOO_SHORT},
        {media->pattern, 240, Json{{"marker_slow_ranges", Json::array()}}, MSG_NO_MARKERS},
        {media->three_frames, 3, Json::object(), MSG_TOO_SHORT_FOR_MOTION},
        {media->ten_frames, 10, Json::object(), MSG_NO_MOMENT},
    };
    for (const auto& row : rows) {
        Json body = body_for(row.clip, row.frames, row.extra);
        if (row.clip.empty()) body["clip_file_path"] = "";
        const Json record = run(body);
        EXPECT_EQ(record.at("status"), "error");
        EXPECT_EQ(record.value("error", ""), row.message);
        EXPECT_FALSE(record.contains("traceback"));
    }
    EXPECT_TRUE(fs::is_directory(RENDERS_DIR()));
}

// The first half on its own: which peaks each kind of body chooses.
TEST_F(RampJob, PeaksFromManualAndMarkerBodies) {
    const auto params = [](const Json& extra) {
        Json body = Json::parse(R"({"clip_file_path": "x", "source_start_frame": 0,
            "source_end_frame": 100, "source_fps": 25, "slow_intensity": 50, "smoothness": 50})");
        for (const auto& [key, value] : extra.items())
            body[key] = value;
        return ramp_params_from_body(body);
    };
    const std::string clip = media->hundred_frames.string();
    const struct {
        Json extra;
        std::vector<FrameRange> peaks;
    } rows[] = {
        {Json{{"manual_start_pct", 10.5}, {"manual_end_pct", 10.9}}, {{10, 11}}},
        {Json{{"manual_start_pct", 20}, {"manual_end_pct", 50}}, {{20, 50}}},
        {Json{{"marker_slow_ranges", {{30, 20}, {5, 9}}}}, {{30, 31}, {5, 9}}},
        {Json{{"manual_start_pct", 20}, {"manual_end_pct", 50}, {"marker_slow_ranges", {{5, 9}}}},
         {{20, 50}}},
        {Json{{"marker_slow_ranges", Json::array()}, {"marker_fast_ranges", {{1, 5}}}}, {}},
    };
    for (const auto& row : rows) {
        const PeakSelection s = select_peaks(testkit::job(), params(row.extra), clip);
        EXPECT_EQ(s.peaks, row.peaks) << row.extra.dump();
        EXPECT_EQ(s.total_frames, 100);
        EXPECT_DOUBLE_EQ(s.fps, 25.0);
    }
}

TEST_F(RampJob, BodyFieldsAreCheckedInOrder) {
    const struct {
        const char* body;
        const char* error;
    } rows[] = {
        {R"({})", "'clip_file_path'"},
        {R"({"clip_file_path": "a", "source_start_frame": 0, "source_end_frame": 1,
             "source_fps": 30, "slow_intensity": 1})",
         "'smoothness'"},
        {R"({"clip_file_path": "a", "source_start_frame": 0, "source_end_frame": 1,
             "source_fps": 30, "slow_intensity": "alto", "smoothness": 1})",
         "slow_intensity must be a number"},
        {R"({"clip_file_path": "a", "source_start_frame": 0, "source_end_frame": 1,
             "source_fps": 30, "slow_intensity": 1, "smoothness": 1,
             "marker_slow_ranges": [[1]]})",
         "marker_slow_ranges must be an array of [start, end] frame pairs"},
    };
    for (const auto& row : rows) {
        try {
            ramp_params_from_body(Json::parse(row.body));
            ADD_FAILURE() << row.body;
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()), row.error);
        }
    }
    const RampJobParams p = ramp_params_from_body(Json::parse(R"({"clip_file_path": "a",
        "source_start_frame": 0, "source_end_frame": 1, "source_fps": 30, "slow_intensity": 1,
        "smoothness": 1, "mode": null, "ramp_curves": ["ease", null], "contrast": 0})"));
    EXPECT_FALSE(p.mode.has_value());
    EXPECT_EQ(p.ramp_curves, (std::vector<std::string>{"ease", "null"}));
    EXPECT_FALSE(p.contrast);
    EXPECT_TRUE(p.fast_intensity.is_null());
}

}  // namespace
}  // namespace brindo
