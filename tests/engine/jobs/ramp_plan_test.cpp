// A ramp job asked for its plan first: the record the render would give, without the render,
// and the notices ("avisos") a job adds when it did less than was asked.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "engine/jobs/clip_jobs.hpp"
#include "engine/jobs/job_common.hpp"
#include "engine/sys/process.hpp"
#include "tests/support/clips.hpp"
#include "tests/support/job_bodies.hpp"
#include "tests/support/test_job.hpp"

namespace brindo {
namespace {
using namespace brindo::testkit;
namespace fs = std::filesystem;

// One frame of the encoder's sound at 48 kHz.
constexpr double AAC_FRAME_SECONDS = 1024.0 / 48000.0;

// Clips made once for the suite, at 30 fps.
struct Media {
    TempDir dir;
    fs::path burst, cut, vfr, fast_pan;
    Media() {
        // A textured square, still but for a fast sweep from 3 s to 5 s of 8 s, with beeps at
        // 1.5 s and 6 s for the music mode.
        burst = dir / "burst.mp4";
        ffmpeg({"-filter_complex",
                "color=c=0x303030:s=320x180:r=30:d=8[bg];testsrc2=s=40x40:r=30:d=8[fg];"
                "[bg][fg]overlay=x='if(between(t,3,5),mod((t-3)*700,280),20)':y=70:shortest=1",
                "-f", "lavfi", "-i",
                "sine=frequency=880:duration=8,volume='if(between(t,1.5,1.6)+between(t,6,6.1),1,0)'"
                ":eval=frame",
                "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac",
                "-shortest", burst.string()});
        // Two shots: the test pattern, then colour bars, cut at frame 60.
        cut = dir / "cut.mp4";
        ffmpeg({"-filter_complex",
                "testsrc2=s=320x180:r=30:d=2[a];smptebars=s=320x180:r=30:d=2[b];"
                "[a][b]concat=n=2:v=1",
                "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", cut.string()});
        // Every other frame of 40..80 missing, the rest at their own times.
        vfr = dir / "vfr.mp4";
        ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=320x180:r=30:d=4", "-vf",
                "select='not(between(n,40,80)*mod(n,2))'", "-fps_mode", "passthrough", "-c:v",
                "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", vfr.string()});
        // A blurred-noise texture, even in colour and structure everywhere, panned 14 pixels a
        // frame at 640x360: fast, but no cut.
        fast_pan = dir / "pan.mp4";
        ffmpeg({"-f", "lavfi", "-i",
                "color=c=gray:s=2400x360:d=1,noise=alls=80:allf=0:all_seed=7,gblur=sigma=3,trim="
                "end_frame=1,"
                "loop=120:1:0,setpts=N/30/TB,crop=640:360:x='n*14':y=0",
                "-r", "30", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                fast_pan.string()});
    }
};

class PlanFirst : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { media = new Media(); }
    static void TearDownTestSuite() { delete media; }

    static Json body_for(const fs::path& clip, double frames, const Json& extra) {
        Json fields = {{"slow_intensity", 70}, {"custom_name", "plan"}};
        fields.update(extra);
        return ramp_job_body(clip, 0, frames, fields);
    }
    static Json planned(Json body) {
        body["solo_plan"] = true;
        return run_clip_job(testkit::job(), body);
    }
    static Json notices(const Json& result) { return result.value("avisos", Json::array()); }

    static inline Media* media = nullptr;
};

TEST_F(PlanFirst, ThePlanIsTheRenderedRecordWithoutAFile) {
    // Every body is planned; the rendered ones between them cover each kind of piece and span:
    // slow ramps with contrast leads in analysed mode, fast-burst cores without interpolation
    // beside found dull stretches, and marker ramps with their own curves, out of order, with
    // a fast range cut to the clip.
    const struct {
        const char* extra;
        bool render;
    } bodies[] = {
        {R"({})", false},
        {R"({"mode": "SPORTS", "contrast": true, "fast_intensity": 80})", true},
        {R"({"mode": "DRONE", "alternate_rhythm": true, "fast_intensity": 50})", false},
        {R"({"mode": "MUSIC", "contrast": true})", false},
        {R"({"slow_intensity": 0, "fast_intensity": 60, "alternate_rhythm": true})", true},
        {R"({"manual_start_pct": 30, "manual_end_pct": 70, "contrast": true})", false},
        {R"({"marker_slow_ranges": [[150, 170], [40, 55]], "ramp_curves": ["hold", "linear"],
            "marker_fast_ranges": [[200, 400]], "contrast": true, "fast_intensity": 100})",
         true},
    };
    for (const auto& b : bodies) {
        SCOPED_TRACE(b.extra);
        // A name of its own: the suite's other tests render "plan" files beside this one when
        // the tests run in parallel, and they share the renders folder.
        Json fields = Json::parse(b.extra);
        fields["custom_name"] = "plan-without-file";
        const Json body = body_for(media->burst, 240, fields);
        const int files_before = names_containing(RENDERS_DIR(), "vimbal_plan-without-file");
        Json plan = planned(body);
        EXPECT_EQ(names_containing(RENDERS_DIR(), "vimbal_plan-without-file"), files_before)
            << "a plan must not write or reserve a file";
        ASSERT_TRUE(plan.at("render_path").is_null());
        if (!b.render) continue;
        Json rendered = run_clip_job(testkit::job(), body);
        const std::string path = rendered.at("render_path");
        EXPECT_TRUE(fs::exists(path));
        rendered["render_path"] = nullptr;
        EXPECT_EQ(plan, rendered);
        fs::remove(path);
    }
}

TEST_F(PlanFirst, NoticesSayWhatTheJobDidNotDoAsAsked) {
    struct Case {
        const char* name;
        fs::path clip;
        double frames;
        const char* extra;
        std::vector<std::string> notices;
    };
    const Case cases[] = {
        {"nothing to say", media->burst, 240, R"({"marker_slow_ranges": [[40, 55]]})", {}},
        {"markers past the end",
         media->burst,
         240,
         R"({"marker_slow_ranges": [[200, 400], [500, 600]], "marker_fast_ranges": [[-20, 30]]})",
         {"Un rango de marcadores se recorto al principio del clip",
          "Un rango de marcadores se recorto al final del clip",
          "Un rango de marcadores quedo fuera del clip y no se uso"}},
        {"no dull stretch",
         media->fast_pan,
         120,
         R"({"marker_slow_ranges": null, "alternate_rhythm": true, "slow_intensity": 0,
             "fast_intensity": 50})",
         {"No se encontro ningun tramo quieto para acelerar"}},
        {"variable frame durations",
         media->vfr,
         100,
         R"({"marker_slow_ranges": [[20, 40]]})",
         {"El clip tiene cuadros de duracion variable: la camara lenta puede verse "
          "entrecortada"}},
        {"a ramp across a cut",
         media->cut,
         120,
         R"({"marker_slow_ranges": [[10, 20], [50, 70]]})",
         {"La rampa 2 cruza un corte: se renderizo sin interpolacion"}},
        {"a ramp of two frames",
         media->burst,
         2,
         R"({"manual_start_pct": 0, "manual_end_pct": 100})",
         {"La rampa 1 dura muy pocos cuadros para interpolar: se renderizo sin interpolacion"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json extra = Json::parse(c.extra);
        if (extra.contains("marker_slow_ranges") && extra["marker_slow_ranges"].is_null()) {
            extra.erase("marker_slow_ranges");
        }
        const Json result = planned(body_for(c.clip, c.frames, extra));
        EXPECT_EQ(notices(result), Json(c.notices));
        // Without notices the record has no such key at all.
        EXPECT_EQ(result.contains("avisos"), !c.notices.empty());
    }
}

// The pan moves 14 pixels a frame at 640 wide: past minterpolate's fixed limit in pixels, well
// within what the frames engine follows at that width.
TEST_F(PlanFirst, TooMuchMotionIsNoticedByTheEngineItDefeats) {
    const Json body = body_for(media->fast_pan, 120, Json{{"marker_slow_ranges", {{40, 70}}}});
    struct Row {
        const char* engine;
        Json notices;
    };
    const Row rows[] = {
        {"minterpolate",
         {"La rampa 1 tiene demasiado movimiento para interpolar: se renderizo sin "
          "interpolacion"}},
        {"frames", Json::array()},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.engine);
        JobContext job(Json{{"render_engine", row.engine}}, false);
        Json plan_body = body;
        plan_body["solo_plan"] = true;
        EXPECT_EQ(notices(run_clip_job(job, plan_body)), row.notices);
    }
}

// Pieces shorter than an output frame come out of the encoder without any video; the join
// leaves them out instead of failing, and the plan still equals the render.
TEST_F(PlanFirst, PiecesOfAFrameOrTwoStillRender) {
    const struct {
        const char* name;
        double frames;
        const char* extra;
    } cases[] = {
        {"two-frame manual ramp", 2, R"({"manual_start_pct": 0, "manual_end_pct": 100})"},
        // With sound: the parts of the audio that went with the pieces left out go too, or
        // the sound would run past the picture.
        {"one-frame fast ranges", 240,
         R"({"marker_slow_ranges": [[40, 55]],
             "marker_fast_ranges": [[0, 1], [100, 101], [150, 151], [200, 201]],
             "fast_intensity": 100, "audio": true})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json body = body_for(media->burst, c.frames, Json::parse(c.extra));
        const Json plan = planned(body);
        Json rendered = run_clip_job(testkit::job(), body);
        const std::string path = rendered.at("render_path");
        const auto video = probe(path).video();
        ASSERT_NE(video, nullptr);
        EXPECT_GT(video->frames, 0);
        if (body.value("audio", false)) {
            const StreamLengths lengths = stream_lengths(path);
            ASSERT_TRUE(lengths.video && lengths.audio);
            EXPECT_NEAR(*lengths.audio, *lengths.video, AAC_FRAME_SECONDS);
        }
        rendered["render_path"] = nullptr;
        EXPECT_EQ(plan, rendered);
        fs::remove(path);
    }
}

}  // namespace
}  // namespace brindo

namespace brindo {
namespace {

// Asked through the body, "detalle" draws the plan in frames of the clip: the analysed burst
// (samples, motion, the ramp over the sweep), the cut of a marker body (no motion analysis),
// and the record around it unchanged.
TEST_F(PlanFirst, DetailDrawsThePlanInFramesOfTheClip) {
    const Json plain = planned(body_for(media->burst, 240, Json::object()));
    Json detailed = planned(body_for(media->burst, 240, {{"detalle", true}}));
    ASSERT_TRUE(detailed.contains("detalle")) << detailed.dump();
    const Json detail = detailed.at("detalle");
    EXPECT_EQ(detail.at("total_frames"), 240);
    EXPECT_FALSE(detail.at("sample_frames").empty());
    EXPECT_EQ(detail.at("sample_frames").size(), detail.at("motion").size());
    EXPECT_EQ(detail.at("cut_frames"), Json::array());
    ASSERT_EQ(detail.at("ramps").size(), plain.at("ramps").size());
    ASSERT_FALSE(detail.at("ramps").empty());
    const Json& ramp = detail.at("ramps").at(0);
    EXPECT_LE(ramp.at("t1").get<long long>(), ramp.at("t2").get<long long>());
    EXPECT_LE(ramp.at("t3").get<long long>(), ramp.at("t4").get<long long>());
    // The sweep runs from frame 90 to 150: the slow core sits on it.
    EXPECT_GE(ramp.at("t2").get<long long>(), 80);
    EXPECT_LE(ramp.at("t3").get<long long>(), 160);
    EXPECT_LT(ramp.at("slow_speed").get<double>(), 1.0);
    detailed.erase("detalle");
    EXPECT_EQ(to_json_line(detailed), to_json_line(plain));

    const Json markers = planned(body_for(media->cut, 120,
                                          {{"detalle", true},
                                           {"marker_slow_ranges", Json::parse("[[10, 40]]")},
                                           {"marker_fast_ranges", Json::parse("[[80, 110]]")},
                                           {"fast_intensity", 50}}));
    const Json cut_detail = markers.at("detalle");
    EXPECT_EQ(cut_detail.at("sample_frames"), Json::array());
    EXPECT_EQ(cut_detail.at("motion"), Json::array());
    ASSERT_EQ(cut_detail.at("cut_frames").size(), 1u);
    EXPECT_NEAR(cut_detail.at("cut_frames")[0].get<double>(), 60, 3);
    ASSERT_EQ(cut_detail.at("fast_segments").size(), 1u);
    EXPECT_EQ(cut_detail.at("fast_segments")[0].at("start_frame"), 80);
    EXPECT_EQ(cut_detail.at("fast_segments")[0].at("end_frame"), 110);
    EXPECT_GT(cut_detail.at("fast_segments")[0].at("speed").get<double>(), 1.0);
    ASSERT_EQ(cut_detail.at("ramps").size(), 1u);
    EXPECT_EQ(cut_detail.at("ramps")[0].at("t0"), 10);
    EXPECT_EQ(cut_detail.at("ramps")[0].at("t5"), 40);
}

// An editor plans, moves a ramp, plans again and renders: the range is read once for all of
// them (the marker plan takes the analysed plan's cut flags), and read again once the clip
// was written anew.
TEST_F(PlanFirst, JobsOnOneRangeOfAClipReadItOnce) {
    const fs::path clip = media->dir / "kept.mp4";
    fs::copy_file(media->burst, clip, fs::copy_options::overwrite_existing);
    std::mutex lock;
    int reads = 0;
    set_process_observer([&](const std::vector<std::string>& args) {
        // The range read is the one decoder that filters on a single thread.
        if (std::find(args.begin(), args.end(), "-filter_threads") == args.end()) return;
        std::lock_guard guard(lock);
        ++reads;
    });
    const auto store = std::make_shared<AnswerStore>();
    const auto run = [&](const Json& body) {
        JobContext job(Json::object(), false, store);
        return run_clip_job(job, body);
    };
    const Json analysed = body_for(clip, 240, {{"custom_name", "kept"}});
    Json plan_first = analysed;
    plan_first["solo_plan"] = true;
    const Json first = run(plan_first);
    EXPECT_EQ(reads, 1);
    EXPECT_EQ(run(plan_first), first);
    EXPECT_EQ(reads, 1);
    // A job without kept answers reads the range itself.
    EXPECT_EQ(run_clip_job(testkit::job(), plan_first), first);
    EXPECT_EQ(reads, 2);

    Json moved = analysed;
    moved["marker_slow_ranges"] = Json::parse("[[80, 130]]");
    moved["ramp_curves"] = Json::parse(R"(["ease"])");
    moved["detalle"] = true;
    Json moved_plan = moved;
    moved_plan["solo_plan"] = true;
    const Json replanned = run(moved_plan);
    EXPECT_EQ(reads, 2);
    Json rendered = run(moved);
    EXPECT_EQ(reads, 2);
    const std::string path = rendered.at("render_path");
    const ProbeInfo out = probe(path);
    ASSERT_TRUE(out.video());
    EXPECT_NEAR(out.video()->frames / 30.0,
                rendered.at("detalle").at("output_seconds").get<double>(), 1 / 30.0 + 1e-9);
    fs::remove(path);
    rendered["render_path"] = nullptr;
    EXPECT_EQ(rendered, replanned);

    fs::last_write_time(clip, fs::last_write_time(clip) + std::chrono::seconds(1));
    EXPECT_EQ(run(moved_plan), replanned);
    EXPECT_EQ(reads, 3);
    set_process_observer({});
}

}  // namespace
}  // namespace brindo
