#include "engine/render/one_pass.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/json_text.hpp"
#include "engine/jobs/job_common.hpp"
#include "engine/jobs/ramp_job.hpp"
#include "engine/jobs/ramp_job_internal.hpp"
#include "engine/jobs/range_read.hpp"
#include "engine/sys/process.hpp"
#include "engine/sys/temp_files.hpp"
#include "tests/support/clips.hpp"
#include "tests/support/test_job.hpp"

namespace brindo {
namespace {
namespace fs = std::filesystem;
using namespace brindo::testkit;

// shown_numbers relies on this size to split raw output into frames, so it works only on files
// rendered at the clip's own size.
constexpr int WIDTH = 320;
constexpr int HEIGHT = 180;
// The top band carries the frame's number as three base-16 digits, one grey level per third
// of the width; the rest of the picture moves, so the analysis finds moments and the flow has
// texture to follow.
constexpr int BAND = 24;

std::string numbered_motion_filter(int cut_frame) {
    // The lowest digit is on the left. Frame 300 is 1*256 + 2*16 + 12, so the thirds get the
    // levels 12*16+8 = 200, 2*16+8 = 40 and 1*16+8 = 24. The 8 puts each level in the middle of
    // its step of 16, so encoding may shift it by nearly 8 before it reads as another digit.
    const std::string digit = "16*mod(floor(N/pow(16,floor(3*X/W))),16)+8";
    // A colour change of the lower part at `cut_frame` makes a cut (none when negative).
    const std::string cut = cut_frame < 0 ? "0" : "gte(N," + std::to_string(cut_frame) + ")";
    // The band's chroma is held at the neutral 128, and the cut changes only cb below it, so the
    // numbers stay readable on both sides of a cut. The single quotes keep the commas inside the
    // expressions from being taken as separators between filters.
    return "format=yuv420p,geq=lum='if(lt(Y," + std::to_string(BAND) + ")," + digit +
           ",lum(X,Y))':cb='if(lt(Y," + std::to_string(BAND) + "),128,if(" + cut +
           ",255-cb(X,Y),cb(X,Y)))':cr='if(lt(Y," + std::to_string(BAND) + "),128,cr(X,Y))'";
}

fs::path make_numbered_motion_clip(const fs::path& dir, const std::string& rate, int frames,
                                   int cut_frame) {
    // Rates such as "30000/1001" contain a slash, which would otherwise name a folder.
    std::string name = rate + "_" + std::to_string(frames) + "_" + std::to_string(cut_frame);
    for (char& c : name)
        if (c == '/' || c == '.') c = '_';
    const fs::path out = dir / ("numbered_motion_" + name + ".mp4");
    // An existing file is used as it stands, so the name has to carry whatever makes two clips
    // differ: here rate, length and cut.
    if (fs::exists(out)) return out;
    // A box that crosses the picture fast in the clip's middle third: a moment worth slowing.
    const std::string graph =
        "testsrc2=s=" + std::to_string(WIDTH) + "x" + std::to_string(HEIGHT) + ":r=" + rate +
        "[bg];color=c=red:s=48x48:r=" + rate + "[box];[bg][box]overlay=x='if(between(n," +
        std::to_string(frames / 3) + "," + std::to_string(2 * frames / 3) + "),mod((n-" +
        std::to_string(frames / 3) + ")*14,260),0)':y=80:shortest=1";
    // The generators have no end of their own, so -frames:v sets the length. The low crf keeps the
    // grey levels close to what was drawn.
    ffmpeg({"-f", "lavfi", "-i", graph, "-frames:v", std::to_string(frames), "-vf",
            numbered_motion_filter(cut_frame), "-c:v", "libx264", "-preset", "ultrafast", "-crf",
            "10", "-pix_fmt", "yuv420p", out.string()});
    return out;
}

// The number each frame of `file` shows.
std::vector<long long> shown_numbers(const fs::path& file) {
    // With passthrough, ffmpeg neither repeats nor drops frames to fit a rate, so the result holds
    // one number for each frame in the file.
    const ProcessResult r =
        run_checked({"ffmpeg", "-v", "error", "-i", file.string(), "-map", "0:v:0", "-fps_mode",
                     "passthrough", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"});
    // yuv420p takes one and a half bytes per pixel, 320 * 180 * 3 / 2 = 86400, with the whole luma
    // plane first. That is why the loop below can index luma directly from the frame's start.
    const std::size_t frame_bytes = static_cast<std::size_t>(WIDTH) * HEIGHT * 3 / 2;
    std::vector<long long> numbers;
    for (std::size_t at = 0; at + frame_bytes <= r.out.size(); at += frame_bytes) {
        long long number = 0;
        for (int d = 0, weight = 1; d < 3; ++d, weight *= 16) {
            double sum = 0;
            // The centre of each third: x = 53, 160 and 266, far from the edges where neighbouring
            // levels blur into each other.
            const int x = WIDTH * (2 * d + 1) / 6;
            // Sums 4 rows by 8 columns around the middle of the band, 32 pixels in all, to even
            // out coding noise.
            for (int dy = -2; dy < 2; ++dy)
                for (int dx = -4; dx < 4; ++dx)
                    sum += static_cast<unsigned char>(
                        r.out[at + static_cast<std::size_t>(BAND / 2 + dy) * WIDTH + x + dx]);
            // Undoes the filter's formula: a mean of 200 gives (200 - 8) / 16 = 12. Rounding
            // absorbs small shifts, and the clamp keeps the result a single base-16 digit.
            number +=
                std::clamp(static_cast<int>(std::lround((sum / 32 - 8) / 16)), 0, 15) * weight;
        }
        numbers.push_back(number);
    }
    return numbers;
}

// One clip with one job on it. The extra text is pasted into the body's JSON before the closing
// brace, so it has to be a list of fields without braces of its own.
struct Row {
    const char* what;
    const char* rate;
    int clip_frames;
    int cut_frame;    // -1: no cut
    long long start;  // the range in source frames
    long long end;
    const char* extra;  // body fields beyond the clip and its range
};

// A fixed folder rather than a TempDir, so that clips already made are found again by later tests
// and runs.
fs::path clip_folder() {
    const fs::path dir = fs::temp_directory_path() / "brindo-one-pass-clips";
    fs::create_directories(dir);
    return dir;
}

// Both renders of one plan: the pieces joined (the trimmed clip, each piece encoded on its
// own, the frames engine for ramps) and the one pass over the source range.
class OnePassEquality : public ::testing::TestWithParam<Row> {};

TEST_P(OnePassEquality, TheOnePassHoldsTheFramesOfThePiecesItReplaces) {
    const Row& row = GetParam();
    JobContext& job = testkit::job();
    const fs::path clip =
        make_numbered_motion_clip(clip_folder(), row.rate, row.clip_frames, row.cut_frame);
    // stod stops at the slash and would read "30000/1001" as 30000, so the two parts are parsed
    // and divided: 29.97003.
    const double fps = [&] {
        const std::string r = row.rate;
        const std::size_t slash = r.find('/');
        return slash == std::string::npos
                   ? std::stod(r)
                   : std::stod(r.substr(0, slash)) / std::stod(r.substr(slash + 1));
    }();
    const Json body = Json::parse(
        std::string(R"({"clip_file_path": ")") + clip.string() + R"(", "source_start_frame": )" +
        std::to_string(row.start) + R"(, "source_end_frame": )" + std::to_string(row.end) +
        R"(, "source_fps": )" + format_double(fps) + ", " + row.extra + "}");
    const RampJobParams p = ramp_params_from_body(body);

    TempFile trimmed(job, ".mp4"), standin(job, ".mp4"), joined(job, ".mp4"), one(job, ".mp4");
    // Trim, select and plan have to run in this order, each on the result of the one before. Since
    // both renders share s and plan, a difference found below comes from the rendering.
    _trim_clip_to_file(job, clip.string(), p.source_start_frame, p.source_end_frame, fps,
                       trimmed.text());
    const PeakSelection s = select_peaks(job, p, trimmed.text());
    const RampJobPlan plan = plan_ramp_job(p, s);
    const MultiRampResult pieces = render_ramp_job(job, trimmed.text(), s, plan, joined.text(),
                                                   true, {}, RenderEngine::frames);
    // Only plans for the minterpolate engine, with no output path given; its result is there for
    // comparing the reported spans.
    const MultiRampResult spec_plan =
        plan_ramp_render(job, trimmed.text(), s, plan, RenderEngine::minterpolate);

    const RangeInput input =
        range_input(job, clip.string(), p.source_start_frame, p.source_end_frame, fps);
    read_range(
        job, input, standin.text(), [](cv::Mat&, int) {}, {}, 0);
    const OnePassPlan pass = plan_one_pass_of_job(job, standin.text(), clip.string(), p, s, plan);
    render_ramp_job_in_one_pass(job, input, s, pass, one.text(), {});

    // The same spans as the pieces, and as the minterpolate pipeline reports for the plan.
    for (const MultiRampResult* other : {&pieces, &spec_plan}) {
        // Spans and vetoes must be equal exactly, without a tolerance.
        EXPECT_EQ(pass.result.ramp_spans, other->ramp_spans);
        EXPECT_EQ(pass.result.fast_spans, other->fast_spans);
        EXPECT_EQ(pass.result.ramp_vetoes, other->ramp_vetoes);
        EXPECT_DOUBLE_EQ(pass.result.output_seconds, other->output_seconds);
    }
    // ASSERT, because the loop indexes both lists with the same i.
    ASSERT_EQ(pass.result.segments.size(), pieces.segments.size());
    for (std::size_t i = 0; i < pieces.segments.size(); ++i) {
        EXPECT_NEAR(pass.result.segments[i].seconds, pieces.segments[i].seconds, 1e-9) << i;
    }

    // Frame for frame: every output frame that shows a source frame as it is shows the one the
    // joined pieces show.
    const std::vector<long long> joined_numbers = shown_numbers(joined.path());
    const std::vector<long long> one_numbers = shown_numbers(one.path());
    ASSERT_EQ(one_numbers.size(), joined_numbers.size());
    // There is one position for each output frame, which is what lets k index the positions and
    // both number lists.
    ASSERT_EQ(one_numbers.size(), pass.positions.size());
    int compared = 0, made = 0;
    std::optional<long long> offset;  // the source number of the range's frame 0
    for (std::size_t k = 0; k < pass.positions.size(); ++k) {
        // The output frame's place in the range, in source frames. At 12.0 the frame is shown as
        // it is and its number can be compared; at 12.25 it is made from its neighbours, its band
        // may mix two numbers, and it is only counted.
        const double x = pass.positions[k];
        if (std::abs(x - std::round(x)) > 1e-6) {
            ++made;
            continue;
        }
        ++compared;
        EXPECT_EQ(one_numbers[k], joined_numbers[k]) << "output frame " << k;
        // Shown number minus position. If position 4 shows 14 the offset is 10, and each later
        // whole position has to give 10 as well; a single slipped frame breaks that, even if both
        // renders slipped alike.
        const long long at = one_numbers[k] - std::llround(x);
        if (!offset) offset = at;
        EXPECT_EQ(at, *offset) << "output frame " << k << " shows " << one_numbers[k];
    }
    // Without this, a plan made up of fractional positions alone would pass with nothing compared.
    EXPECT_GT(compared, 0);

    // No source frame repeated or skipped where the output plays at normal speed.
    std::size_t k = 0;
    for (const JoinedSegment& seg : pass.result.segments) {
        // Turns the segment's length back into a frame count; rounding takes care of rates like
        // 29.97, where the product isn't exactly whole.
        const auto count = static_cast<std::size_t>(std::llround(seg.seconds * fps));
        if (seg.kind == SegmentKind::normal) {
            // Starts at the segment's second frame, so the step across the border from the
            // previous segment isn't judged here.
            for (std::size_t j = k + 1; j < k + count && j < one_numbers.size(); ++j)
                EXPECT_EQ(one_numbers[j], one_numbers[j - 1] + 1) << "output frame " << j;
        }
        k += count;
    }
    std::printf("%s: %zu frames (%d compared, %d made between source frames), output %.4f s\n",
                row.what, one_numbers.size(), compared, made, pass.result.output_seconds);
}

// Several ranges start after frame 0, so the offset between position and shown number isn't always
// zero. In the last row the cut at source frame 75 lies at frame 70 of a range that starts at 5,
// inside the marker [50, 100].
INSTANTIATE_TEST_SUITE_P(
    Bodies, OnePassEquality,
    ::testing::Values(
        Row{"auto 29.97", "30000/1001", 150, -1, 0, 150,
            R"("slow_intensity": 70, "smoothness": 50, "mode": "AUTO")"},
        Row{"sports with contrast 23.976", "24000/1001", 144, -1, 10, 140,
            R"("slow_intensity": 60, "smoothness": 30, "mode": "SPORTS", "contrast": true,
                "fast_intensity": 80)"},
        Row{"architecture 24", "24", 120, -1, 0, 120,
            R"("slow_intensity": 50, "smoothness": 70, "mode": "ARCHITECTURE")"},
        Row{"drone 59.94", "60000/1001", 240, -1, 7, 240,
            R"("slow_intensity": 80, "smoothness": 50, "mode": "DRONE")"},
        Row{"music without sound 30", "30", 150, -1, 0, 150,
            R"("slow_intensity": 70, "smoothness": 50, "mode": "MUSIC")"},
        Row{"alternate rhythm 29.97", "30000/1001", 180, -1, 0, 180,
            R"("slow_intensity": 70, "smoothness": 50, "mode": "AUTO", "alternate_rhythm": true,
                "fast_intensity": 60)"},
        Row{"markers, every curve, fast markers 30", "30", 240, -1, 0, 240,
            R"("slow_intensity": 75, "smoothness": 50, "marker_slow_ranges": [[10, 40], [50, 80],
                [90, 120], [130, 160], [170, 200]], "ramp_curves": ["hold", "linear", "ease",
                "easein", "easeout"], "marker_fast_ranges": [[205, 235]], "fast_intensity": 40)"},
        Row{"markers with contrast leads 24", "24", 144, -1, 0, 144,
            R"("slow_intensity": 60, "smoothness": 50, "marker_slow_ranges": [[40, 90]],
                "contrast": true, "fast_intensity": 100)"},
        Row{"a ramp across a cut, vetoed 30", "30", 150, 75, 5, 150,
            R"("slow_intensity": 70, "smoothness": 50, "marker_slow_ranges": [[50, 100]])"}),
    [](const ::testing::TestParamInfo<Row>& info) {
        // gtest accepts only letters, digits and underscores in these names and needs them unique,
        // so two rows must still differ once the other characters have become underscores.
        std::string name = info.param.what;
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        return name;
    });

}  // namespace
}  // namespace brindo

namespace brindo {
namespace {

// Mean Y-PSNR of the first `frames` frames of `a` against those of `b`.
double y_psnr(const fs::path& a, const fs::path& b, int frames) {
    // end_frame is exclusive, so each side keeps frames 0 to n - 1, and resetting the timestamps
    // lets the psnr filter pair them one to one. The log level is info because the filter prints
    // its summary there, on stderr.
    const std::string n = std::to_string(frames);
    const ProcessResult r = run_checked(
        {"ffmpeg", "-v", "info", "-i", a.string(), "-i", b.string(), "-lavfi",
         "[0:v]trim=end_frame=" + n + ",setpts=PTS-STARTPTS[a];[1:v]trim=end_frame=" + n +
             ",setpts=PTS-STARTPTS[b];[a][b]psnr",
         "-f", "null", "-"});
    // The last " y:" in the log belongs to the final summary. Skipping its 3 characters leaves the
    // number, and strtod also reads the "inf" that identical pictures give.
    const std::size_t at = r.err.rfind(" y:");
    if (at == std::string::npos) throw std::runtime_error("no PSNR from ffmpeg: " + r.err);
    return std::strtod(r.err.c_str() + at + 3, nullptr);
}

// Frames at normal speed are encoded once from the source: as close to it as a plain re-encode
// at the same settings, where the trimmed clip and its pieces encoded them twice.
TEST(OnePass, NormalFramesAreOneGenerationFromTheSource) {
    JobContext& job = testkit::job();
    const fs::path dir = clip_folder();
    const fs::path clip = dir / "detailed_640.mp4";
    if (!fs::exists(clip)) {
        // Blending two generators gives fine detail, where a second encoding costs visible
        // quality. One of them is endless, so the frame count ends the clip at 150.
        ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=640x360:r=30:d=5", "-f", "lavfi", "-i",
                "mandelbrot=s=640x360:r=30", "-filter_complex",
                "[1:v]format=yuv420p[m];[0:v][m]blend=all_mode=average,format=yuv420p", "-frames:v",
                "150", "-c:v", "libx264", "-preset", "ultrafast", "-crf", "8", clip.string()});
    }
    const Json body = Json::parse(std::string(R"({"clip_file_path": ")") + clip.string() +
                                  R"(", "source_start_frame": 0, "source_end_frame": 150,
        "source_fps": 30, "slow_intensity": 70, "smoothness": 50,
        "marker_slow_ranges": [[80, 120]]})");
    const RampJobParams p = ramp_params_from_body(body);
    TempFile trimmed(job, ".mp4"), standin(job, ".mp4"), joined(job, ".mp4"), one(job, ".mp4"),
        plain(job, ".mp4");
    _trim_clip_to_file(job, clip.string(), 0, 150, 30, trimmed.text());
    const PeakSelection s = select_peaks(job, p, trimmed.text());
    const RampJobPlan plan = plan_ramp_job(p, s);
    render_ramp_job(job, trimmed.text(), s, plan, joined.text(), false, {}, RenderEngine::frames);
    const RangeInput input = range_input(job, clip.string(), 0, 150, 30);
    read_range(
        job, input, standin.text(), [](cv::Mat&, int) {}, {}, 0);
    const OnePassPlan pass = plan_one_pass_of_job(job, standin.text(), clip.string(), p, s, plan);
    render_ramp_job_in_one_pass(job, input, s, pass, one.text(), {});
    // The yardstick: the whole source encoded once, without any ramp.
    ffmpeg({"-i", clip.string(), "-an", "-c:v", "libx264", "-preset", "fast", "-crf", "16",
            "-pix_fmt", "yuv420p", plain.text()});

    // The frames before the ramp's region play at normal speed in every file.
    const int frames = static_cast<int>(std::floor(plan.plan.ramps.front().t0 * 30)) - 2;
    // t0 is in seconds, hence the factor 30 above, and two frames are left off as a margin before
    // the ramp. Too short a stretch would make the mean depend on a handful of frames.
    ASSERT_GT(frames, 30);
    const double once = y_psnr(one.path(), clip, frames);
    const double re_encode = y_psnr(plain.path(), clip, frames);
    const double twice = y_psnr(joined.path(), clip, frames);
    std::printf(
        "Y-PSNR of %d normal frames: one pass %.3f dB, plain re-encode %.3f dB, "
        "trim and pieces %.3f dB\n",
        frames, once, re_encode, twice);
    // Two-sided: the single pass may be neither worse nor better than one plain encoding by more
    // than 0.1 dB.
    EXPECT_NEAR(once, re_encode, 0.1);
    // Shows that the measure can tell the generations apart; if the twice-encoded file scored as
    // high, the check above would prove little.
    EXPECT_LT(twice, once);
}

}  // namespace
}  // namespace brindo
