// brindo-analyze run as a program, the way a developer runs it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "engine/analysis/analysis.hpp"
#include "engine/analysis/finders.hpp"
#include "engine/analysis/presets.hpp"
#include "engine/sys/process.hpp"
#include "tests/support/clips.hpp"
#include "tests/support/test_job.hpp"

namespace brindo {
namespace {

using testkit::TempDir;

// Taken by value because the program's path is put in front; run_process gets program and
// arguments as one list.
ProcessResult analyze(std::vector<std::string> args) {
    args.insert(args.begin(), BRINDO_ANALYZE);
    return run_process(args);
}

// For runs that must succeed: expects status 0 and a closing newline, then parses. The ordered
// type keeps the keys as printed, which lets keys_of check their order.
nlohmann::ordered_json parsed(const ProcessResult& r) {
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out.back(), '\n');
    return nlohmann::ordered_json::parse(r.out);
}

std::vector<std::string> keys_of(const nlohmann::ordered_json& j) {
    std::vector<std::string> keys;
    for (const auto& item : j.items())
        keys.push_back(item.key());
    return keys;
}

// One clip for the whole suite: 4 s of testsrc2 at 30 fps with a 880 Hz tone.
class AnalyzeTool : public ::testing::Test {
  protected:
    // Runs once before the first test of the suite, so the encoding cost is paid once. The tests
    // share these clips and must not change them; files they add to the folder need names of their
    // own.
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        clip_ = (*dir_ / "clip.mp4").string();
        testkit::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=30:duration=4", "-f",
                         "lavfi", "-i", "sine=frequency=880:duration=4", "-c:v", "libx264",
                         "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
                         clip_});
        silent_ = testkit::make_test_clip(dir_->path(), 4.0, 30, "silent.mp4").string();
    }
    static void TearDownTestSuite() { delete dir_; }
    static TempDir* dir_;
    static std::string clip_;
    static std::string silent_;
};
TempDir* AnalyzeTool::dir_ = nullptr;
std::string AnalyzeTool::clip_;
std::string AnalyzeTool::silent_;

TEST_F(AnalyzeTool, MotionAnalysisWithFullPrecision) {
    const auto j = parsed(analyze({clip_}));
    EXPECT_EQ(keys_of(j), (std::vector<std::string>{"fps", "total_frames", "curve", "uniformity",
                                                    "sample_indices", "is_cut"}));
    // The same analysis run inside the test process is the reference. The doubles are compared
    // with EXPECT_EQ, not a tolerance, so a printer that dropped digits would fail here.
    const MotionAnalysis direct = compute_motion_curve(testkit::job(), clip_);
    EXPECT_EQ(j["fps"].get<double>(), direct.fps);
    EXPECT_EQ(j["total_frames"].get<long long>(), direct.total_frames);
    EXPECT_EQ(j["curve"].get<std::vector<double>>(), direct.curve);  // exact round trip
    EXPECT_EQ(j["uniformity"].get<std::vector<double>>(), direct.uniformity);
    EXPECT_EQ(j["sample_indices"].get<std::vector<int>>(), direct.sample_indices);
    EXPECT_EQ(j["is_cut"].get<std::vector<bool>>(), direct.is_cut);
}

TEST_F(AnalyzeTool, CutsOnsetAndFast) {
    const auto cuts = parsed(analyze({"--cuts", clip_}));
    EXPECT_EQ(keys_of(cuts),
              (std::vector<std::string>{"fps", "total_frames", "sample_indices", "is_cut"}));
    EXPECT_EQ(cuts["sample_indices"].size(), 39u);

    const auto onset = parsed(analyze({"--onset", clip_}));
    ASSERT_TRUE(onset["onset"].is_array());
    // The onset command takes its sample positions from the cut analysis, so it must give one
    // value for each of the 39 samples counted above.
    EXPECT_EQ(onset["onset"].size(), 39u);
    const auto no_audio = analyze({"--onset", silent_});
    // No audio is null, not an empty list. Comparing the raw text also pins the spacing and the
    // newline.
    EXPECT_EQ(no_audio.out, "{\"onset\": null}\n");

    const MotionAnalysis a = compute_motion_curve(testkit::job(), clip_);
    const auto fast = parsed(analyze({"--fast", clip_}));
    nlohmann::ordered_json expected = nlohmann::ordered_json::array();
    // Works on the raw curve with default options, as the tool does; smoothing it first would give
    // other segments.
    for (const auto& r : find_fast_segments(a.curve, a.sample_indices, a.is_cut, a.fps, {})) {
        // Two numbers in braces become a JSON array, so each segment is a [start, end] pair.
        expected.push_back({r.start, r.end});
    }
    // The nested braces make an object with one key, because the inner pair starts with a string.
    EXPECT_EQ(fast, nlohmann::ordered_json({{"fast_segments", expected}}));
}

TEST_F(AnalyzeTool, PeaksFollowTheModesLocalSelection) {
    const MotionAnalysis a = compute_motion_curve(testkit::job(), clip_);
    // Each row gives a mode, a smoothness and the window they must lead to. The two MUSIC rows
    // differ only in the clip: the window stays 3, but without audio the fallback flag must be
    // set. The last row also shows that a lower-case mode name is accepted.
    const struct {
        const char* mode;
        const char* smoothness;
        int window;
        bool on_silent_clip;
        bool fallback;
    } rows[] = {
        {"SPORTS", "50", 4, false, false},  {"ARCHITECTURE", "0", 5, false, false},
        {"DRONE", "100", 15, false, false}, {"MUSIC", "50", 3, false, false},
        {"MUSIC", "50", 3, true, true},     {"auto", "50", 9, false, false},
    };
    for (const auto& row : rows) {
        const std::string& clip = row.on_silent_clip ? silent_ : clip_;
        const auto j = parsed(analyze({"--peaks", row.mode, "--smoothness", row.smoothness, clip}));
        // Stops the test on a wrong shape, since indexing a missing key below would quietly insert
        // null.
        ASSERT_EQ(keys_of(j), (std::vector<std::string>{"window", "peaks", "no_audio_fallback"}));
        EXPECT_EQ(j["window"], row.window) << row.mode;
        EXPECT_EQ(j["no_audio_fallback"], row.fallback) << row.mode;
        EXPECT_FALSE(j["peaks"].empty()) << row.mode;
        // Only this row is checked moment by moment. The 4 given to smooth is the window its row
        // expects, so the two must change together.
        if (std::string(row.mode) == "SPORTS") {
            const ModePreset& p = preset_for_mode("SPORTS");
            nlohmann::ordered_json expected = nlohmann::ordered_json::array();
            for (const auto& r : find_all_peaks(smooth(a.curve, 4), a.sample_indices, a.is_cut,
                                                a.fps, peak_options(p))) {
                expected.push_back({r.start, r.end});
            }
            EXPECT_EQ(j["peaks"], expected);
        }
    }
}

// Each row breaks one rule of the argument parser: no video, --peaks without --smoothness, a
// smoothness that is no number, --smoothness without --peaks, two commands, an unknown option, two
// videos, a missing value. The usage text is printed only for such errors, so finding it rules out
// a later failure, such as an unreadable clip.
TEST_F(AnalyzeTool, BadArgumentsFailWithAMessage) {
    const std::vector<std::vector<std::string>> rows = {
        {},
        {"--peaks", "SPORTS", clip_},
        {"--peaks", "SPORTS", "--smoothness", "lots", clip_},
        {"--smoothness", "50", clip_},
        {"--cuts", "--onset", clip_},
        {"--bogus", clip_},
        {clip_, clip_},
        {"--peaks"},
    };
    for (const auto& args : rows) {
        const ProcessResult r = analyze(args);
        EXPECT_NE(r.exit_status, 0) << ::testing::PrintToString(args);
        EXPECT_EQ(r.out, "") << ::testing::PrintToString(args);
        EXPECT_NE(r.err.find("usage: brindo-analyze"), std::string::npos) << r.err;
    }
}

// Covers both a file that is no video and one that does not exist. The plain motion command prints
// its full set of keys with empty values and still exits with 1, while --peaks has no grid to work
// on and prints nothing.
TEST_F(AnalyzeTool, UnreadableFileStillPrintsTheEmptyAnalysis) {
    const std::string text = (*dir_ / "notes.txt").string();
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // tool starts.
    std::ofstream(text) << "not a video\n";
    for (const std::string& path : {text, (*dir_ / "missing.mp4").string()}) {
        const ProcessResult r = analyze({path});
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(r.out,
                  "{\"fps\": 0.0, \"total_frames\": 0, \"curve\": [], \"uniformity\": [], "
                  "\"sample_indices\": [], \"is_cut\": []}\n");
        EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
        const ProcessResult peaks = analyze({"--peaks", "AUTO", "--smoothness", "50", path});
        EXPECT_EQ(peaks.exit_status, 1);
        EXPECT_EQ(peaks.out, "");
    }
}

// Three frames make a readable video that yields no motion sample. The motion command therefore
// succeeds with an empty curve, while --peaks throws its own message, which main turns into status
// 1.
TEST_F(AnalyzeTool, ClipTooShortForMotionIsReportedForPeaks) {
    const auto clip = (*dir_ / "three.mp4").string();
    testkit::ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=160x90:rate=30", "-frames:v", "3", "-c:v",
                     "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", clip});
    const auto motion = parsed(analyze({clip}));
    EXPECT_TRUE(motion["curve"].empty());
    const ProcessResult r = analyze({"--peaks", "AUTO", "--smoothness", "50", clip});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find("El clip es demasiado corto para analizar movimiento"), std::string::npos);
}

// Longest a refusal may take before the tool counts as hanging; a tool that reads a FIFO
// waits for a writer for ever.
constexpr const char* HANG_LIMIT_SECONDS = "60";
constexpr int TIMED_OUT = 124;  // timeout's status when it had to stop the program

// Regression: a FIFO given as the video kept the tool waiting for ever.
TEST_F(AnalyzeTool, OnlyRegularFilesAreRead) {
    const std::string fifo = (*dir_ / "clip.fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = (*dir_ / "folder.mp4").string();
    std::filesystem::create_directories(folder);
    for (const std::string& path : {fifo, folder, std::string("/dev/null")}) {
        // The empty string stands for the motion command. It is not passed on, because the parser
        // would take an empty argument as the video name and then refuse the real path as a second
        // one.
        for (const char* command : {"", "--cuts", "--onset", "--fast"}) {
            std::vector<std::string> args = {"timeout", HANG_LIMIT_SECONDS, BRINDO_ANALYZE};
            if (*command) args.push_back(command);
            args.push_back(path);
            // When the tool ends in time, timeout hands on its status, so the 1 expected below is
            // the tool's own.
            const ProcessResult r = run_process(args);
            // Ends the test at the first hang; otherwise the 3 paths times 4 commands could wait
            // 60 seconds each, 12 minutes in all.
            ASSERT_NE(r.exit_status, TIMED_OUT) << path << " " << command;
            EXPECT_EQ(r.exit_status, 1) << path << " " << command;
            EXPECT_EQ(r.out, "") << path;
            // Compares the whole of standard error, so a decoder's complaint before the refusal
            // would fail too.
            EXPECT_EQ(r.err, "brindo-analyze: '" + path +
                                 "' is not a regular file; only regular files are read\n");
        }
    }
}

// A file named "-" reached the encoder as "-i -", which reads standard input instead.
TEST_F(AnalyzeTool, NamesThatLookLikeOptionsAreReadAsFiles) {
    // The copies are named relative to this folder, which env -C makes the working directory; a
    // full path would begin with '/' and never look like an option.
    const TempDir here;
    std::filesystem::copy_file(clip_, here / "-");
    std::filesystem::copy_file(clip_, here / "-clip.mp4");
    const auto expected = parsed(analyze({"--onset", clip_}));
    for (const char* name : {"-", "-clip.mp4"}) {
        // The "--" ends the options: without it "-clip.mp4" would be refused as unknown, though
        // "-" alone would pass as a file. The tool then hands the names on as "./-" and
        // "./-clip.mp4".
        const ProcessResult r =
            run_process({"env", "-C", here.path().string(), "timeout", HANG_LIMIT_SECONDS,
                         BRINDO_ANALYZE, "--onset", "--", name});
        ASSERT_NE(r.exit_status, TIMED_OUT) << name;
        // The copies hold the same bytes as the shared clip, so their onsets must be identical to
        // it.
        EXPECT_EQ(parsed(r), expected) << name;
    }
}

}  // namespace
}  // namespace brindo
