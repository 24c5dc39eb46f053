/*
 * Checks how a clip is cut into normal, ramp and fast pieces, how the pieces are encoded, and how
 * they are joined into one output. The planning and placement tests work on plain values, while
 * the render tests run ffmpeg on small generated clips. Where commands matter, a recorder is
 * created before the render, and its argument lists are then compared with the expected ones or
 * searched for the temporary folder. That folder should be gone after both success and failure.
 * One test also changes the process-wide TMPDIR and puts it back before its remaining checks.
 */
#include "engine/render/assembly.hpp"
#include "engine/render/assembly_internal.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "engine/render/region_render.hpp"
#include "engine/sys/process.hpp"
#include "tests/support/clips.hpp"
#include "tests/support/recorded_runs.hpp"
#include "tests/support/test_job.hpp"

namespace brindo {
namespace {

// These tests check the minterpolate command argument by argument.
// The exact commands checked here are the minterpolate engine's.
constexpr RenderEngine MINTERPOLATE = RenderEngine::minterpolate;
namespace fs = std::filesystem;
using testkit::TempDir;

// Extends the testkit recorder under the same name, so tests in this namespace get the folder
// lookup as well as the recorded argument lists.
class RecordedRuns : public testkit::RecordedRuns {
  public:
    // The assembly's private folder, read from the output path of a segment pass.
    fs::path scratch_folder() const {
        // The last argument of a command is its output path. The join writes to the caller's path,
        // so the folder name prefix tells segment passes from it. With no segment pass recorded
        // the result is an empty path, which callers must rule out before using it.
        for (const auto& args : runs()) {
            const fs::path out = args.back();
            if (out.parent_path().filename().string().rfind("vimbal_multi_", 0) == 0) {
                return out.parent_path();
            }
        }
        return {};
    }
};

// Lets ramps be written in whole frames: each number is divided by fps as a double, so frame 12 at
// 30 fps becomes 0.4 s. The curve and the cut flag keep their defaults.
Ramp ramp_frames(long long t0, long long t1, long long t2, long long t3, long long t4, long long t5,
                 double fps = 30.0) {
    return {.t0 = t0 / fps,
            .t1 = t1 / fps,
            .t2 = t2 / fps,
            .t3 = t3 / fps,
            .t4 = t4 / fps,
            .t5 = t5 / fps};
}

// Flattens a plan to one string, so a single comparison covers the order, names and bounds of its
// pieces. The end frame is exclusive: a whole clip of 300 frames reads 0-300.
std::string describe(const std::vector<SegmentPass>& passes) {
    std::ostringstream os;
    for (const auto& p : passes)
        os << p.file_name << ' ' << p.start_frame << '-' << p.end_frame << ';';
    return os.str();
}

TEST(AssemblyPlan, PiecesSortClipAndSkip) {
    struct Row {
        const char* name;
        std::vector<Ramp> ramps;
        std::vector<FrameRange> fast;
        const char* expected;
    };
    // Ramps and fast segments are numbered together in order of start, whatever their input order,
    // and skipped ones keep their number. A normal piece takes the number of the piece it
    // precedes, and the tail is normal_last. In the row with a covered ramp, that ramp holds
    // number 1, so the fast segment at 250 and the normal piece before it are both number 2.
    const Row rows[] = {
        {"nothing to re-time", {}, {}, "normal_last.mp4 0-300;"},
        {"ramp at both clip ends",
         {ramp_frames(0, 0, 10, 20, 30, 30), ramp_frames(250, 260, 270, 280, 290, 300)},
         {},
         "ramp_0.mp4 0-30;normal_1.mp4 30-250;ramp_1.mp4 250-300;"},
        {"overlapping ramps: the later starts where the earlier ends",
         {ramp_frames(100, 110, 120, 130, 140, 150), ramp_frames(90, 95, 100, 110, 120, 140),
          ramp_frames(120, 125, 130, 135, 140, 200)},
         {},
         "normal_0.mp4 0-90;ramp_0.mp4 90-140;ramp_1.mp4 140-150;ramp_2.mp4 150-200;"
         "normal_last.mp4 200-300;"},
        {"a covered ramp is skipped and leaves a gap in the numbers",
         {ramp_frames(100, 100, 110, 120, 200, 200), ramp_frames(120, 120, 130, 140, 150, 150)},
         {{250, 260}},
         "normal_0.mp4 0-100;ramp_0.mp4 100-200;normal_2.mp4 200-250;fast_2.mp4 250-260;"
         "normal_last.mp4 260-300;"},
        {"fast segments are clipped to the ramp before them, or skipped inside it",
         {ramp_frames(50, 50, 60, 70, 80, 80)},
         {{60, 100}, {55, 70}, {100, 130}},
         "normal_0.mp4 0-50;ramp_0.mp4 50-80;fast_2.mp4 80-100;fast_3.mp4 100-130;"
         "normal_last.mp4 130-300;"},
        {"equal starts: the ramp first, then the fast segment after it",
         {ramp_frames(40, 40, 50, 60, 70, 70)},
         {{40, 90}},
         "normal_0.mp4 0-40;ramp_0.mp4 40-70;fast_1.mp4 70-90;normal_last.mp4 90-300;"},
        {"a ramp is at least one frame and clamped to the clip",
         {ramp_frames(-5, 10, 10, 10, 10, 10), ramp_frames(20, 20, 20, 20, 20, 20),
          ramp_frames(290, 295, 300, 310, 320, 330)},
         {},
         "ramp_0.mp4 0-10;normal_1.mp4 10-20;ramp_1.mp4 20-21;normal_2.mp4 21-290;"
         "ramp_2.mp4 290-300;"},
        {"fast segments are taken unchanged, not clamped to the clip",
         {},
         {{280, 320}},
         "normal_0.mp4 0-280;fast_0.mp4 280-320;"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(describe(plan_segments(300, 30.0, row.ramps, row.fast)), row.expected)
            << row.name;
    }
}

TEST(AssemblyPlan, RampTimesRoundHalfToEven) {
    // 10.5 frames rounds to 10 and 11.5 to 12.
    const Ramp r = {.t0 = 10.5 / 30, .t5 = 11.5 / 30};
    // Rounding halves up would move the first boundary to 11 and give ramp_0 11-12, so the even
    // neighbour 10 is what tells the two rules apart.
    EXPECT_EQ(describe(plan_segments(20, 30.0, {r}, {})),
              "normal_0.mp4 0-10;ramp_0.mp4 10-12;normal_last.mp4 12-20;");
}

TEST(AssemblyPlan, ConcatListEscapesSingleQuotes) {
    // Inside single quotes a quote cannot be escaped directly, so the text closes the quoted part,
    // adds an escaped quote and opens a new one. Files keep the order given, since that is the
    // order they are joined in.
    EXPECT_EQ(concat_list_text({"/tmp/a/normal_0.mp4", "/tmp/it's/ramp_1.mp4"}),
              "file '/tmp/a/normal_0.mp4'\n"
              "file '/tmp/it'\\''s/ramp_1.mp4'\n");
    EXPECT_EQ(concat_list_text({}), "");
}

// The expected command of a normal or fast pass. Start and duration stand before -i, so they
// select source time: at double speed, 0.6 s read gives 0.3 s written. Tests compare the whole
// list, so argument order counts too.
std::vector<std::string> segment_args(const std::string& clip, const std::string& start,
                                      const std::string& duration, const std::string& filter,
                                      const std::string& out) {
    return {"ffmpeg", "-y",   "-ss",  start,      "-t",      duration,  "-i",
            clip,     "-vf",  filter, "-an",      "-c:v",    "libx264", "-preset",
            "fast",   "-crf", "16",   "-pix_fmt", "yuv420p", out};
}

TEST(NormalSegment, FilterAndArguments) {
    const TempDir dir;
    const std::string clip = testkit::make_test_clip(dir.path(), 1.0, 30).string();
    struct Row {
        double output_fps;
        double speed;
        const char* filter;
        long long frames;
    };
    // Source frames 3 to 15 are 0.4 s from 0.1 s on. The last column is the output count: 0.4 s at
    // 25 fps is 10 frames, and at speed 1.5 on 30 fps it is 12 / 1.5 = 8. A rate that differs from
    // the source by a tiny fraction adds no fps filter. In the speed rows setpts precedes fps, so
    // that resampling works on the retimed timestamps.
    const Row rows[] = {
        {30.0, 1.0, "null", 12},
        {30.0000001, 1.0, "null", 12},
        {25.0, 1.0, "fps=25.0", 10},
        {30.0, 2.0, "setpts=(1/2.0)*PTS,fps=30.0", 6},
        {30.0, 1.5, "setpts=(1/1.5)*PTS,fps=30.0", 8},
    };
    for (const Row& row : rows) {
        // A new recorder for each row keeps the count at one and makes entry 0 this row's command.
        const RecordedRuns runs;
        const std::string out = (dir / "segment.mp4").string();
        _render_normal_segment(testkit::job(), clip, 3, 15, 30.0, row.output_fps, out, row.speed);
        ASSERT_EQ(runs.runs().size(), 1u);
        EXPECT_EQ(runs.runs()[0], segment_args(clip, "0.1000", "0.4000", row.filter, out))
            << row.filter;
        EXPECT_NEAR(testkit::probe(out).video()->frames, row.frames, 1) << row.filter;
    }
}

// Two ramps (without contrast) and one fast segment on a 4 s, 120-frame clip. The piece
// boundaries are whole tenths of a second, which four-decimal seek times hold exactly.
struct TwoRampCase {
    std::vector<Ramp> ramps = {ramp_frames(12, 12, 21, 30, 39, 39),
                               ramp_frames(60, 60, 69, 78, 90, 90)};
    std::vector<FrameRange> fast = {{96, 114}};
    double slow_speed = 0.5;
};

TEST(MultiRamp, TwoRampsAndAFastSegment) {
    const TempDir dir;
    const std::string clip = testkit::make_test_clip(dir.path(), 4.0, 30).string();
    const TwoRampCase c;
    const std::string out = (dir / "out.mp4").string();

    const RecordedRuns runs;
    const MultiRampResult r = render_multi_ramp(
        testkit::job(), clip, 120, 30.0, c.ramps, c.slow_speed, 1.0, out,
        {.fast_segments = c.fast, .segment_fast_speed = 2.0, .engine = MINTERPOLATE});

    // Output positions: 12 normal frames, the first ramp's time map, 21 normal frames, the
    // second ramp, 6 normal frames, 18 frames at double speed, 6 normal frames.
    const auto ramp_seconds = [&](const Ramp& ramp, double offset, double length) {
        // Ramp times count from the start of the clip but the time map from the start of its
        // piece, hence the offset. The first ramp's 0.4, 0.7, 1.0 and 1.3 s become 0, 0.3, 0.6 and
        // 0.9 s in a piece 0.9 s long. The second member of the result is the length in output
        // seconds.
        const SpeedFn fn = make_speed_fn(ramp.t1 - offset, ramp.t2 - offset, ramp.t3 - offset,
                                         ramp.t4 - offset, c.slow_speed);
        return _build_timemap_expr(fn, length).second;
    };
    const double ramp0 = ramp_seconds(c.ramps[0], 12 / 30.0, 27 / 30.0);
    const double ramp1 = ramp_seconds(c.ramps[1], 60 / 30.0, 30 / 30.0);
    ASSERT_EQ(r.ramp_spans.size(), 2u);
    ASSERT_EQ(r.fast_spans.size(), 1u);
    EXPECT_DOUBLE_EQ(r.ramp_spans[0].start, 12 / 30.0);
    EXPECT_DOUBLE_EQ(r.ramp_spans[0].end, 12 / 30.0 + ramp0);
    EXPECT_DOUBLE_EQ(r.ramp_spans[1].start, r.ramp_spans[0].end + 21 / 30.0);
    EXPECT_DOUBLE_EQ(r.ramp_spans[1].end, r.ramp_spans[1].start + ramp1);
    EXPECT_DOUBLE_EQ(r.fast_spans[0].start, r.ramp_spans[1].end + 6 / 30.0);
    EXPECT_DOUBLE_EQ(r.fast_spans[0].end, r.fast_spans[0].start + 18 / 30.0 / 2.0);
    EXPECT_FALSE(r.any_sharp_fallback);
    EXPECT_EQ(r.ramp_indices, (std::vector<int>{0, 1}));
    // These are source positions, unlike the spans above, which count output time.
    EXPECT_EQ(r.ramp_input_starts, (std::vector<double>{12 / 30.0, 60 / 30.0}));

    const double total = r.fast_spans[0].end + 6 / 30.0;
    const auto all = runs.runs();
    const testkit::ProbeInfo info = testkit::probe(out);
    // Pieces are encoded as whole frames, so the joined length may differ slightly from the
    // computed sum.
    EXPECT_NEAR(info.duration, total, 2 / 30.0);
    EXPECT_NEAR(static_cast<double>(info.video()->frames), total * 30.0, 2.0);
    EXPECT_EQ(info.video()->width, 320);
    EXPECT_FALSE(info.has_audio());

    // Segment passes in any order (they may run side by side), then the join.
    const fs::path scratch = runs.scratch_folder();
    // An empty path does not exist either, so without this check the next one would pass with no
    // folder found.
    ASSERT_FALSE(scratch.empty());
    EXPECT_FALSE(fs::exists(scratch));
    // Seven pieces, at frames 0-12, 12-39, 39-60, 60-90, 90-96, 96-114 and 114-120, plus the join.
    ASSERT_EQ(all.size(), 8u);
    const auto has = [&](const std::vector<std::string>& args) {
        return std::find(all.begin(), all.end(), args) != all.end();
    };
    EXPECT_TRUE(
        has(segment_args(clip, "0.0000", "0.4000", "null", (scratch / "normal_0.mp4").string())));
    // Frames 96 to 114 start at 3.2 s and last 0.6 s. The number is 2 because the two ramps come
    // first.
    EXPECT_TRUE(has(segment_args(clip, "3.2000", "0.6000", "setpts=(1/2.0)*PTS,fps=30.0",
                                 (scratch / "fast_2.mp4").string())));
    EXPECT_TRUE(has(
        segment_args(clip, "3.8000", "0.2000", "null", (scratch / "normal_last.mp4").string())));
    // The join copies the streams without encoding them again, so the pieces must share codec
    // settings. The option -safe 0 lets the list hold absolute paths.
    EXPECT_EQ(all.back(), (std::vector<std::string>{"ffmpeg", "-y", "-f", "concat", "-safe", "0",
                                                    "-i", (scratch / "list.txt").string(), "-c",
                                                    "copy", "-movflags", "+faststart", out}));
}

TEST(MultiRamp, OneOrTwoPassesAtATimeGiveTheSameResult) {
    const TempDir dir;
    const std::string clip = testkit::make_test_clip(dir.path(), 4.0, 30).string();
    const TwoRampCase c;
    std::vector<MultiRampResult> results;
    std::vector<std::string> bytes;
    for (int parallel : {1, 2}) {
        const std::string out = (dir / ("out" + std::to_string(parallel) + ".mp4")).string();
        results.push_back(render_multi_ramp(testkit::job(), clip, 120, 30.0, c.ramps, c.slow_speed,
                                            1.0, out,
                                            {.fast_segments = c.fast,
                                             .segment_fast_speed = 2.0,
                                             .parallel_passes = parallel,
                                             .engine = MINTERPOLATE}));
        std::ifstream in(out, std::ios::binary);
        bytes.push_back({std::istreambuf_iterator<char>(in), {}});
    }
    EXPECT_EQ(results[0].ramp_spans, results[1].ramp_spans);
    EXPECT_EQ(results[0].fast_spans, results[1].fast_spans);
    EXPECT_EQ(results[0].any_sharp_fallback, results[1].any_sharp_fallback);
    // Two empty files would also compare equal, so the first must have content.
    EXPECT_FALSE(bytes[0].empty());
    // Compared as a bool so that a failure does not print both videos.
    EXPECT_TRUE(bytes[0] == bytes[1]) << "outputs differ";
}

TEST(MultiRamp, ACutOrAFastCoreFallsBackToSharpFrames) {
    const TempDir dir;
    const std::string clip = testkit::make_test_clip(dir.path(), 1.0, 30).string();
    Ramp crossing = ramp_frames(0, 0, 5, 10, 15, 15);
    // The flag alone makes the difference here: the times equal those of the plain slow ramp,
    // which does not fall back.
    crossing.crosses_cut = true;
    struct Row {
        const char* name;
        Ramp ramp;
        double slow_speed;
        bool fallback;
    };
    const Row rows[] = {
        {"slow ramp", ramp_frames(0, 0, 5, 10, 15, 15), 0.5, false},
        {"ramp across a cut", crossing, 0.5, true},
        {"fast core", ramp_frames(0, 0, 5, 10, 15, 15), 1.5, true},
    };
    for (const Row& row : rows) {
        const MultiRampResult r =
            render_multi_ramp(testkit::job(), clip, 30, 30.0, {row.ramp}, row.slow_speed, 1.0,
                              (dir / "out.mp4").string(), {.engine = MINTERPOLATE});
        EXPECT_EQ(r.any_sharp_fallback, row.fallback) << row.name;
        EXPECT_EQ(r.ramp_spans.size(), 1u) << row.name;
    }
}

TEST(MultiRamp, FailuresRemoveTheTemporaryFolder) {
    const TempDir dir;
    const std::string clip = testkit::make_test_clip(dir.path(), 4.0, 30).string();
    TwoRampCase bad_curve;
    bad_curve.ramps[0].curve = "bounce";
    const TwoRampCase good;
    struct Row {
        const char* name;
        TwoRampCase plan;
        std::string out;
        double output_fps;
        std::size_t sequential_runs;  // encoder runs started before the failure, one at a time
    };
    // A join failure comes after all seven passes, so 8 runs have started. The unknown curve stops
    // the first ramp before its own command, leaving only normal_0. The negative rate makes the
    // very first encoder run fail, and that run still counts.
    const Row rows[] = {
        {"join into a missing folder", good, (dir / "no" / "out.mp4").string(), 30.0, 8},
        {"unknown curve in the first ramp", bad_curve, (dir / "out.mp4").string(), 30.0, 1},
        {"encoder rejects the output rate", good, (dir / "out.mp4").string(), -5.0, 1},
    };
    for (const Row& row : rows) {
        for (int parallel : {1, 2}) {
            const RecordedRuns runs;
            bool threw = false;
            try {
                render_multi_ramp(testkit::job(), clip, 120, 30.0, row.plan.ramps, 0.5, 1.0,
                                  row.out,
                                  {.output_fps = row.output_fps,
                                   .fast_segments = row.plan.fast,
                                   .parallel_passes = parallel,
                                   .engine = MINTERPOLATE});
            } catch (const std::exception&) {
                threw = true;
            }
            EXPECT_TRUE(threw) << row.name;
            const fs::path scratch = runs.scratch_folder();
            ASSERT_FALSE(scratch.empty()) << row.name;
            EXPECT_FALSE(fs::exists(scratch)) << row.name << " parallel " << parallel;
            EXPECT_FALSE(fs::exists(row.out)) << row.name;
            // With two passes at a time another one may already have started when the first fails,
            // so the count is exact only in sequence.
            if (parallel == 1) {
                EXPECT_EQ(runs.runs().size(), row.sequential_runs) << row.name;
            }
        }
    }
}

TEST(MultiRamp, NothingToRetimeUnderATemporaryFolderWithAQuote) {
    // The concat list must carry a quote in the folder path through to the demuxer.
    const TempDir dir;
    const std::string clip = testkit::make_test_clip(dir.path(), 1.0, 30).string();
    const fs::path quoted = dir / "it's tmp";
    fs::create_directory(quoted);
    const char* old_tmpdir = std::getenv("TMPDIR");
    // Copied before setenv, because the pointer from getenv may no longer be valid once the
    // variable changes.
    const std::string saved = old_tmpdir ? old_tmpdir : "";
    ::setenv("TMPDIR", quoted.c_str(), 1);
    const RecordedRuns runs;
    const std::string out = (dir / "out.mp4").string();
    MultiRampResult r;
    // Catching a throw here lets the test go on to restore TMPDIR, which later tests in the
    // process would otherwise inherit.
    EXPECT_NO_THROW(r = render_multi_ramp(testkit::job(), clip, 30, 30.0, {}, 0.5, 1.0, out,
                                          {.engine = MINTERPOLATE}));
    if (old_tmpdir) {
        ::setenv("TMPDIR", saved.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    EXPECT_TRUE(r.ramp_spans.empty());
    EXPECT_TRUE(r.fast_spans.empty());
    EXPECT_FALSE(r.any_sharp_fallback);
    // One pass over the whole clip and the join: even a single piece goes through the concat list,
    // which is what puts the quoted path to use.
    ASSERT_EQ(runs.runs().size(), 2u);
    EXPECT_EQ(fs::path(runs.runs()[0].back()).filename(), "normal_last.mp4");
    EXPECT_EQ(runs.scratch_folder().parent_path(), quoted);
    EXPECT_TRUE(fs::is_empty(quoted));
    EXPECT_EQ(testkit::probe(out).video()->frames, 30);
}

}  // namespace
}  // namespace brindo

namespace brindo {
namespace {

// Output positions come from frame counts, speeds and what the ramp renders reported.
TEST(AssemblyPlacement, PiecesFollowEachOtherInOutputOrder) {
    // At 30 fps the pieces take 30 / 30 = 1 s, then 4.5 s as reported, then 60 / 30 / 4 = 0.5 s,
    // then 1.25 s as reported. The ends therefore fall at 1.0, 5.5, 6.0 and 7.25 s.
    const std::vector<SegmentPass> passes = {
        {SegmentKind::normal, 0, 30, -1, "normal_0.mp4"},
        {SegmentKind::ramp, 30, 90, 1, "ramp_1.mp4"},
        {SegmentKind::fast, 90, 150, -1, "fast_0.mp4"},
        {SegmentKind::ramp, 150, 180, 0, "ramp_0.mp4"},
    };
    // Outcomes match passes by position. Only ramps report a length and a fallback flag, so the
    // other entries stay empty.
    const std::vector<PassOutcome> outcomes = {{}, {4.5, true}, {}, {1.25, false}};
    const MultiRampResult r = place_outputs(passes, outcomes, 30.0, 4.0);
    EXPECT_EQ(r.ramp_spans, (std::vector<OutputSpan>{{1.0, 5.5}, {6.0, 7.25}}));
    // Indices are taken from the passes and follow output order, so they need not rise.
    EXPECT_EQ(r.ramp_indices, (std::vector<int>{1, 0}));
    EXPECT_EQ(r.ramp_input_starts, (std::vector<double>{1.0, 5.0}));
    EXPECT_EQ(r.fast_spans, (std::vector<OutputSpan>{{5.5, 6.0}}));
    // One ramp with the flag set is enough, even though the last one has it clear.
    EXPECT_TRUE(r.any_sharp_fallback);
    EXPECT_DOUBLE_EQ(r.output_seconds, 7.25);
}

}  // namespace
}  // namespace brindo
