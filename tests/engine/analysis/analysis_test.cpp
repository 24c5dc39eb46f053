/*
 * Runs the motion curve and the cut flags on small clips that ffmpeg generates from filter graphs,
 * and holds both entry points to the same cuts. The expected numbers rest on one grid: every third
 * frame is sampled, and frame 0 serves only as the first predecessor. Entry k therefore describes
 * the step from frame 3k to frame 3k+3, and a clip of n frames has (n-1)/3 entries, rounded down.
 * Size and grid rules come first, then a comparison with a plain reference loop, then still,
 * moving, cut and unreadable input.
 */
#include "engine/analysis/analysis.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#include <opencv2/videoio.hpp>

#include "tests/support/clips.hpp"
#include "tests/support/test_job.hpp"

namespace brindo {
namespace {

using testkit::ffmpeg;
using testkit::TempDir;

// Renders a lavfi filter graph to an H.264 file inside dir and returns its path. Clips that share
// a directory need different names.
std::string encode(const TempDir& dir, const std::string& name, const std::string& graph,
                   std::vector<std::string> extra = {}) {
    const auto path = (dir / name).string();
    std::vector<std::string> args = {"-f",      "lavfi",   "-i",        graph,      "-c:v",
                                     "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};
    // ffmpeg applies options to the next file named after them, so the extra ones must stand
    // before the output path to act on the encoding.
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(path);
    ffmpeg(args);
    return path;
}

// The vector must not be empty: 0.0 / 0 gives NaN, which fails every comparison. The pan and box
// test asserts the number of samples before it calls this.
double mean_of(const std::vector<double>& v) {
    double sum = 0;
    for (const double x : v)
        sum += x;
    return sum / v.size();
}

// The width is scaled to 320 and the height follows. 1080x1920 gives 568.9, cut to 568, and
// 1366x768 gives 179.9, cut to 179. The last row fixes the order of the arithmetic: 366 * 320 /
// 122 is exactly 960, but 320 / 122 is rounded first, and multiplying it by 366 lands just below
// 960, so truncation gives 959.
TEST(Analysis, AnalysisHeightTruncatesAfterTheRatio) {
    EXPECT_EQ(analysis_height(1920, 1080), 180);
    EXPECT_EQ(analysis_height(1080, 1920), 568);
    EXPECT_EQ(analysis_height(1366, 768), 179);
    EXPECT_EQ(analysis_height(122, 366), 959);
}

TEST(Analysis, SampleGridFollowsTheDecodedFrames) {
    TempDir dir;
    // Three frames end at frame 2, so only frame 0 is sampled and there is no pair to compare. The
    // lengths 4, 7 and 10 end exactly on a sampled frame, which shows that the last frame is not
    // dropped.
    const struct {
        int frames;
        std::vector<int> samples;
    } rows[] = {{3, {}}, {4, {3}}, {7, {3, 6}}, {10, {3, 6, 9}}};
    for (const auto& row : rows) {
        const auto clip =
            encode(dir, std::to_string(row.frames) + ".mp4", "testsrc2=size=160x90:rate=30",
                   {"-frames:v", std::to_string(row.frames)});
        const MotionAnalysis motion = compute_motion_curve(testkit::job(), clip);
        const CutAnalysis cuts = compute_cut_flags(testkit::job(), clip);
        EXPECT_EQ(motion.sample_indices, row.samples) << row.frames << " frames";
        EXPECT_EQ(motion.curve.size(), row.samples.size());
        EXPECT_EQ(motion.uniformity.size(), row.samples.size());
        EXPECT_EQ(motion.is_cut.size(), row.samples.size());
        EXPECT_EQ(cuts.sample_indices, row.samples);
        EXPECT_EQ(cuts.is_cut, motion.is_cut);
        EXPECT_EQ(motion.fps, 30.0);
        EXPECT_EQ(cuts.fps, 30.0);
        // The total counts decoded frames, not samples: 10 frames give a total of 10 but three
        // entries.
        EXPECT_EQ(motion.total_frames, row.frames);
    }
}

// Frames 0-30 from one source, 31-59 from another: the cut lies between sampled frames 30
// and 33, so sample 10 (frame 33) is the only cut.
std::string make_cut_clip(const TempDir& dir) {
    return encode(dir, "cut.mp4",
                  "testsrc2=size=320x180:rate=30,trim=end_frame=31[a];"
                  "smptebars=size=320x180:rate=30,trim=end_frame=29[b];"
                  "[a][b]concat=n=2:v=1:a=0");
}

TEST(Analysis, HardCutSetsExactlyOneFlag) {
    TempDir dir;
    const auto clip = make_cut_clip(dir);
    const MotionAnalysis motion = compute_motion_curve(testkit::job(), clip);
    // The clip has 31 + 29 = 60 frames, so the samples run from frame 3 to frame 57, 19 in all.
    std::vector<bool> expected(19, false);
    expected[10] = true;
    EXPECT_EQ(motion.is_cut, expected);
    EXPECT_EQ(compute_cut_flags(testkit::job(), clip).is_cut, expected);
    // The sample across the cut measures the flow across it.
    EXPECT_GT(motion.curve[10], 2 * motion.curve[9]);
}

// The same calls in the plainest form: read (decode and convert) every frame, analyse every
// third. The engine's decoding shortcuts and its second thread must change nothing.
TEST(Analysis, MatchesAPlainSequentialReading) {
    TempDir dir;
    const auto clip = make_cut_clip(dir);
    cv::VideoCapture capture(clip);
    ASSERT_TRUE(capture.isOpened());
    std::vector<double> curve, uniformity, correlations;
    std::vector<int> samples;
    cv::Mat frame, prev_grey, prev_hist;
    for (int n = 0; capture.read(frame); ++n) {
        // Skipped frames are still read by the loop condition, so n remains the true frame number.
        if (n % 3 != 0) continue;
        // These must be new in each round. Assigning a cv::Mat shares its pixels, so with grey or
        // hist declared outside the loop, the next conversion could write into the buffer that
        // prev_grey or prev_hist still refers to, and a frame would be compared with itself.
        cv::Mat small, grey, hsv, hist, flow, mag;
        cv::resize(frame, small, cv::Size(320, frame.rows * 320 / frame.cols));
        cv::cvtColor(small, grey, cv::COLOR_BGR2GRAY);
        cv::cvtColor(small, hsv, cv::COLOR_BGR2HSV);
        // 30 hue bins by 32 saturation bins. OpenCV stores 8-bit hue as 0 to 179, and the upper
        // bounds 180 and 256 are exclusive. Brightness is left out, so grey pictures all look
        // alike to this histogram.
        const int channels[] = {0, 1}, sizes[] = {30, 32};
        const float hue[] = {0, 180}, sat[] = {0, 256};
        const float* ranges[] = {hue, sat};
        cv::calcHist(&hsv, 1, channels, cv::Mat(), hist, 2, sizes, ranges);
        cv::normalize(hist, hist);
        // The first sampled frame has no predecessor, so it only fills prev_grey and prev_hist and
        // adds no entry.
        if (!prev_grey.empty()) {
            cv::calcOpticalFlowFarneback(prev_grey, grey, flow, 0.5, 2, 15, 2, 5, 1.1, 0);
            cv::Mat parts[2];
            cv::split(flow, parts);
            cv::magnitude(parts[0], parts[1], mag);
            cv::Scalar mean, stddev;
            cv::meanStdDev(mag, mean, stddev);
            curve.push_back(mean[0]);
            // Spread of the flow lengths relative to their mean: near 0 when the whole picture
            // moves alike, large when a small part moves. The 1e-6 keeps a motionless pair from
            // dividing by zero.
            uniformity.push_back(stddev[0] / (mean[0] + 1e-6));
            correlations.push_back(cv::compareHist(prev_hist, hist, cv::HISTCMP_CORREL));
            samples.push_back(n);
        }
        prev_grey = grey;
        prev_hist = hist;
    }
    const MotionAnalysis motion = compute_motion_curve(testkit::job(), clip);
    // The loop below indexes by the reference's samples, so a different grid must stop the test
    // here.
    ASSERT_EQ(motion.sample_indices, samples);
    for (std::size_t k = 0; k < samples.size(); ++k) {
        // The tolerance is absolute up to a value of 1 and relative above it: a curve value of 10
        // may differ by 1e-4.
        EXPECT_NEAR(motion.curve[k], curve[k], 1e-5 * std::max(1.0, curve[k])) << k;
        EXPECT_NEAR(motion.uniformity[k], uniformity[k], 1e-5 * std::max(1.0, uniformity[k])) << k;
        // The reference judges a cut by colour correlation alone. That suits this clip, whose two
        // sources differ in colour, but it would not do for the grey scenes further down.
        EXPECT_EQ(motion.is_cut[k], correlations[k] < 0.75) << k;
    }
}

TEST(Analysis, StillPicturesGiveNoMotion) {
    TempDir dir;
    // A flat picture gives an exactly zero flow field: curve and uniformity 0.
    const MotionAnalysis flat = compute_motion_curve(
        testkit::job(), encode(dir, "flat.mp4", "color=c=0x406080:size=160x90:rate=30:d=1"));
    // One second at 30 frames per second gives 29 / 3 = 9 entries.
    ASSERT_EQ(flat.curve.size(), 9u);
    for (std::size_t k = 0; k < flat.curve.size(); ++k) {
        EXPECT_EQ(flat.curve[k], 0.0);
        EXPECT_EQ(flat.uniformity[k], 0.0);
    }
    // A detailed still, losslessly coded: the flow leaves only rounding noise.
    const MotionAnalysis bars = compute_motion_curve(
        testkit::job(),
        encode(dir, "bars.mp4", "smptebars=size=320x180:rate=30:d=1", {"-qp", "0"}));
    ASSERT_EQ(bars.curve.size(), 9u);
    for (const double v : bars.curve)
        EXPECT_LT(v, 1e-4);
    EXPECT_TRUE(std::none_of(bars.is_cut.begin(), bars.is_cut.end(), [](bool c) { return c; }));
}

TEST(Analysis, PanningIsUniformAndASmallMovingBoxIsNot) {
    TempDir dir;
    // A 320x180 window moving over a large still of blurred noise: the whole picture moves.
    const auto pan = encode(dir, "pan.mp4",
                            "nullsrc=size=960x540:rate=30,geq=lum='random(1)*255':cb=128:cr=128,"
                            "gblur=sigma=4,trim=end_frame=1,loop=loop=59:size=1:start=0,"
                            "setpts=N/30/TB,crop=320:180:x='n*3':y='n'",
                            {"-frames:v", "60"});
    // A small textured box crossing a flat grey background.
    const auto box = encode(dir, "box.mp4",
                            "color=c=gray:size=320x180:rate=30:duration=2[bg];"
                            "testsrc2=size=48x48:rate=30[fg];"
                            "[bg][fg]overlay=x='20+t*60':y=66:shortest=1");
    const MotionAnalysis panning = compute_motion_curve(testkit::job(), pan);
    const MotionAnalysis boxed = compute_motion_curve(testkit::job(), box);
    ASSERT_EQ(panning.curve.size(), 19u);
    ASSERT_EQ(boxed.curve.size(), 19u);
    // The pan moves 3 px right and 1 px down per frame: about 9.5 px per sample.
    EXPECT_NEAR(mean_of(panning.curve), std::hypot(9.0, 3.0), 1.5);
    // In an ideal pan each pixel has the same flow length and the ratio is 0. The box covers 48 *
    // 48 of 320 * 180 pixels, or 4 %. If only those moved, the ratio would be sqrt(0.96 / 0.04),
    // about 4.9, so the limits 0.3 and 2.0 leave room for flow that is blurred at the edges.
    EXPECT_LT(mean_of(panning.uniformity), 0.3);
    EXPECT_GT(mean_of(boxed.uniformity), 2.0);
}

// A still picture of smooth grey blobs, 1280x720, repeated for 60 frames: a large scene that
// crops, pans and zooms look into. Grey on purpose: every view of it has the same (empty)
// hue/saturation histogram, so only the structure rule can see a cut in it.
const std::string SCENE =
    "color=c=gray:size=1280x720:rate=30,noise=alls=100:allf=u:all_seed=7,gblur=sigma=6,"
    "lutyuv=y='clip((val-128)*10+128,16,235)':u=128:v=128,"
    "trim=end_frame=1,loop=loop=59:size=1:start=0,setpts=N/30/TB";

// Cuts whose colours stay and moves and flashes that are no cut. In every clip the change
// happens from frame 31 on, so a cut is sample 10 (frame 33, the first sampled frame after it).
TEST(Analysis, CutsThatKeepTheirColoursAndChangesThatAreNoCut) {
    // The moves are large on purpose. The fast pan shifts 45 px right and 12 px down per sample,
    // and the sweeping box 70 px, wrapping at 280 so that its 40 px stay inside the 320 px frame.
    // The flashes cover frames 30 to 35, hence the sampled frames 30 and 33: both their start
    // (sample 9) and their end (sample 11) must stay unflagged.
    const struct {
        std::string what;
        std::string graph;
        int cut_sample;  // -1: no cut anywhere
    } rows[] = {
        {"the test pattern, then the same pattern mirrored",
         "testsrc2=size=320x180:rate=30,split[a][b];[a]trim=end_frame=31[a1];"
         "[b]hflip,trim=start_frame=31,setpts=PTS-STARTPTS[b1];[a1][b1]concat=n=2:v=1:a=0",
         10},
        {"a slowly drifting view, then the same view shifted by half its width",
         SCENE + ",crop=640:360:x='n':y=0,split[a][b];[b]split[b1][b2];"
                 "[b1]crop=320:360:0:0[l];[b2]crop=320:360:320:0[r];[r][l]hstack[s];"
                 "[a]trim=end_frame=31[a1];[s]trim=start_frame=31,setpts=PTS-STARTPTS[s1];"
                 "[a1][s1]concat=n=2:v=1:a=0,scale=320:180",
         10},
        {"two crops of one large scene",
         SCENE + ",crop=320:180:x='if(lt(n,31),100+n,800+n)':y='if(lt(n,31),100,400)'", 10},
        {"a still view that starts a fast pan",
         SCENE + ",crop=320:180:x='if(lt(n,31),0,(n-30)*15)':y='if(lt(n,31),0,(n-30)*4)'", -1},
        {"a still view that starts a fast zoom",
         SCENE + ",scale=640:360,zoompan=z='if(lt(in,31),1,1+(in-30)*0.04)':"
                 "x='iw/2-(iw/zoom/2)':y='ih/2-(ih/zoom/2)':d=1:s=320x180:fps=30",
         -1},
        {"a still box that suddenly sweeps the frame",
         "color=c=0x303030:s=320x180:r=30:d=2[bg];testsrc2=s=40x40:r=30:d=2[fg];"
         "[bg][fg]overlay=x='if(gte(n,31),mod((t-1)*700,280),20)':y=70:shortest=1",
         -1},
        {"a flash that brightens a drifting view over two sampled frames",
         SCENE + ",crop=320:180:x='n':y=0,"
                 "lutyuv=y='min(255,val*1.5+30)':enable='between(n,30,35)'",
         -1},
        {"a flash that washes a drifting view out over two sampled frames",
         SCENE + ",crop=320:180:x='n':y=0,lutyuv=y=255:enable='between(n,30,35)'", -1},
    };
    TempDir dir;
    int number = 0;
    for (const auto& row : rows) {
        const auto clip =
            encode(dir, std::to_string(number++) + ".mp4", row.graph, {"-frames:v", "60"});
        std::vector<bool> expected(19, false);
        // The guard keeps -1 from being used as an index; such rows expect 19 false flags.
        if (row.cut_sample >= 0) expected[row.cut_sample] = true;
        EXPECT_EQ(compute_motion_curve(testkit::job(), clip).is_cut, expected) << row.what;
        EXPECT_EQ(compute_cut_flags(testkit::job(), clip).is_cut, expected) << row.what;
    }
}

TEST(Analysis, UnreadableFileGivesAnEmptyGrid) {
    TempDir dir;
    // One path does not exist, the other exists but is a directory. Both must come back as zero
    // counts and empty vectors, not as an exception, which would fail the test.
    for (const std::string& path : {(dir / "missing.mp4").string(), dir.path().string()}) {
        const MotionAnalysis motion = compute_motion_curve(testkit::job(), path);
        EXPECT_EQ(motion.fps, 0.0);
        EXPECT_EQ(motion.total_frames, 0);
        EXPECT_TRUE(motion.curve.empty() && motion.uniformity.empty() &&
                    motion.sample_indices.empty() && motion.is_cut.empty());
        const CutAnalysis cuts = compute_cut_flags(testkit::job(), path);
        EXPECT_EQ(cuts.total_frames, 0);
        EXPECT_TRUE(cuts.sample_indices.empty() && cuts.is_cut.empty());
        EXPECT_FALSE(can_open_video(path));
    }
}

}  // namespace
}  // namespace brindo
