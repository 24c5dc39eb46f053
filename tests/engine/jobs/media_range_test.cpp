// Ranges the media doesn't have: marker ranges past the trimmed clip's last frame and source
// ranges past the end of the file.
#include "engine/jobs/ramp_job.hpp"

#include <gtest/gtest.h>

#include "engine/jobs/clip_jobs.hpp"
#include "engine/jobs/job_common.hpp"
#include "engine/jobs/ramp_job_internal.hpp"
#include "tests/support/clips.hpp"
#include "tests/support/test_job.hpp"

namespace brindo {
namespace {
using namespace brindo::testkit;
namespace fs = std::filesystem;

// The clip's valid frames are 0 to 454. Range ends are exclusive, so 455 is allowed as an end but
// is already outside as a start.
constexpr int CLIP_FRAMES = 455;
constexpr double CLIP_FPS = 30.0;

// The clip is encoded once for the whole suite and the tests only read it. That is why the setup
// and the members are static: gtest builds a new fixture object for each test.
class MediaRange : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = new TempDir();
        clip = new fs::path(dir->path() / "455 frames.mp4");
        ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=160x90:r=30", "-frames:v",
                std::to_string(CLIP_FRAMES), "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                "yuv420p", clip->string()});
    }
    static void TearDownTestSuite() {
        delete clip;
        delete dir;
    }

    static Json body(double start, double end, const Json& extra) {
        Json b = Json::object();
        b["clip_file_path"] = clip->string();
        b["source_start_frame"] = start;
        b["source_end_frame"] = end;
        b["source_fps"] = CLIP_FPS;
        b["slow_intensity"] = 80;
        b["smoothness"] = 50;
        b["custom_name"] = "media-range";
        // Applied last, so a row can replace any of the defaults above as well as add fields.
        for (const auto& [key, value] : extra.items())
            b[key] = value;
        return b;
    }

    // Pointers, so that the folder is made in SetUpTestSuite and removed in TearDownTestSuite
    // rather than during static initialization and exit.
    static inline TempDir* dir = nullptr;
    static inline fs::path* clip = nullptr;
};

// Regression: [400, 600] on a 455-frame clip reported a ramp ending at 26.25 s of a 16.65 s
// file. Every span now ends inside the rendered file.
TEST_F(MediaRange, MarkerRangesPastTheEndStayInsideTheRenderedFile) {
    // A range that begins inside the clip is cut at its end, so [400, 600] becomes [400, 455] and
    // still counts. One that begins at or after 455, such as [460, 600], disappears, and the
    // expected counts shrink with it.
    const struct {
        const char* name;
        Json extra;
        std::size_t ramps;
        std::size_t fast;
    } rows[] = {
        {"slow past the end", Json{{"marker_slow_ranges", {{400, 600}}}}, 1, 0},
        {"fast past the end",
         Json{{"marker_slow_ranges", {{100, 150}}}, {"marker_fast_ranges", {{400, 600}}}}, 1, 1},
        {"slow wholly outside is dropped", Json{{"marker_slow_ranges", {{500, 600}, {100, 150}}}},
         1, 0},
        {"fast wholly outside is dropped",
         Json{{"marker_slow_ranges", {{100, 150}}}, {"marker_fast_ranges", {{460, 600}}}}, 1, 0},
    };
    for (const auto& row : rows) {
        // The source range is the whole clip, so marker frames and the file's own frames have the
        // same numbers.
        const Json result = run_clip_job(testkit::job(), body(0, CLIP_FRAMES, row.extra));
        const std::string path = result.at("render_path");
        // The duration has to be read before the next line deletes the render.
        const double duration = probe(path).duration;
        fs::remove(path);
        EXPECT_EQ(result.at("ramps").size(), row.ramps) << row.name;
        EXPECT_EQ(result.at("fast_segments").size(), row.fast) << row.name;
        for (const char* key : {"ramps", "fast_segments"}) {
            for (const Json& span : result.at(key)) {
                EXPECT_LE(span.at("start_seconds").get<double>(),
                          span.at("end_seconds").get<double>())
                    << row.name;
                // Spans are held against the rendered file's real length, not against the plan.
                // The slack of 0.05 s is a frame and a half at 30 fps.
                EXPECT_LE(span.at("end_seconds").get<double>(), duration + 0.05)
                    << row.name << ": " << key << " " << span.dump() << " in " << duration;
            }
        }
    }
}

TEST_F(MediaRange, ClampedMarkersKeepTheirOwnCurveShapes) {
    // Three shapes for four ranges, given out by position before any range is dropped: "linear"
    // belongs to [500, 600] and goes with it, "hold" to [100, 150] and "easein" to [400, 600].
    // Giving them out after the drop would shift each shape to the wrong range.
    RampJobParams p = ramp_params_from_body(
        body(0, CLIP_FRAMES,
             Json{{"marker_slow_ranges", {{500, 600}, {100, 150}, {400, 600}, {200, 260}}},
                  {"marker_fast_ranges", {{-50, 20}, {455, 500}}},
                  {"ramp_curves", {"linear", "hold", "easein"}}}));
    const PeakSelection s = select_peaks(testkit::job(), p, clip->string());
    EXPECT_EQ(s.total_frames, CLIP_FRAMES);
    // The ranges stay in the order they were given; they aren't sorted by time.
    EXPECT_EQ(s.peaks, (std::vector<FrameRange>{{100, 150}, {400, CLIP_FRAMES}, {200, 260}}));
    const RampJobPlan plan = plan_ramp_job(p, s);
    ASSERT_EQ(plan.plan.ramps.size(), 3u);
    // Each shape stays with its range; the range without one takes the default.
    EXPECT_EQ(plan.plan.ramps[0].curve, "hold");
    EXPECT_EQ(plan.plan.ramps[1].curve, "easein");
    EXPECT_EQ(plan.plan.ramps[2].curve, "ease");
    // [-50, 20] is cut at the front to [0, 20], and [455, 500] starts on the exclusive end, so
    // nothing of it is left.
    EXPECT_EQ(plan.fast_segments, (std::vector<FrameRange>{{0, 20}}));
}

TEST_F(MediaRange, SourceRangesAgainstTheEndOfTheFile) {
    // In the row that succeeds, 400 to 600 still covers the 55 frames 400 to 454. The other ranges
    // hold no existing frame and have to fail with the same message whichever way the moments are
    // chosen.
    const struct {
        const char* name;
        double start, end;
        Json extra;
        const char* error;  // nullptr: the job succeeds on the frames that exist
    } rows[] = {
        {"analysed, starts past the end", 1000, 1100, Json::object(), MSG_RANGE_OUTSIDE_MEDIA},
        {"marker, starts past the end", 1000, 1100, Json{{"marker_slow_ranges", {{0, 20}}}},
         MSG_RANGE_OUTSIDE_MEDIA},
        {"manual, starts at the end", CLIP_FRAMES, 600,
         Json{{"manual_start_pct", 10}, {"manual_end_pct", 40}}, MSG_RANGE_OUTSIDE_MEDIA},
        {"manual, partly covered", 400, 600, Json{{"manual_start_pct", 10}, {"manual_end_pct", 40}},
         nullptr},
    };
    for (const auto& row : rows) {
        try {
            const Json result = run_clip_job(testkit::job(), body(row.start, row.end, row.extra));
            fs::remove(result.at("render_path").get<std::string>());
            // Reached only when the job succeeded, so a row that names an error fails here.
            EXPECT_EQ(row.error, nullptr) << row.name;
        } catch (const ApplyError& e) {
            // ASSERT, because the comparison below would otherwise build a string from a null
            // pointer.
            ASSERT_NE(row.error, nullptr) << row.name << ": " << e.what();
            EXPECT_EQ(std::string(e.what()), row.error) << row.name;
        }
    }
}

}  // namespace
}  // namespace brindo
