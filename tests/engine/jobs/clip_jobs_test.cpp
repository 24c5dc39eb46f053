/*
 * Takes the clip jobs from the text a user types to the file they leave behind: cleaning the name,
 * reserving an output file, building the ffmpeg arguments, and rendering. The pure functions run
 * on tables of inputs, while the job tests send a JSON body through run_clip_job and read back the
 * argument vectors the encoder was started with. Making a test clip happens before the part under
 * test, so the recorder is cleared in between. The last test decodes real output and compares
 * pictures, because arguments alone can't show which frame a cut starts on.
 */
#include "engine/jobs/clip_jobs.hpp"
#include "engine/jobs/job_common.hpp"
#include "engine/jobs/job_common_internal.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include "engine/render/encode_args.hpp"
#include "engine/render/speed_up.hpp"
#include "engine/sys/process.hpp"
#include "tests/support/clips.hpp"
#include "tests/support/recorded_runs.hpp"
#include "tests/support/test_job.hpp"

namespace brindo {
namespace {
namespace fs = std::filesystem;
using testkit::TempDir;

// Counts direct children of any kind, without going into subfolders. The iterator throws when the
// folder is missing, so a missing folder fails the test instead of counting as 0.
std::size_t count_entries(const fs::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir))
        ++n;
    return n;
}

TEST(ClipJobs, SanitizeFilename) {
    using namespace std::string_literals;
    // Literals holding a NUL need the s suffix, since a plain char pointer would end at the first
    // one. The literals are split after a hex escape because \x takes as many hex digits as follow
    // it: "\x01b" would be read as a single escape, not as 0x01 and the letter b.
    const struct {
        std::string typed;
        std::string clean;
    } rows[] = {
        {"  Mi toma: final?  ", "Mi toma final"},
        {"a/b\\c:d*e?f\"g<h>i|j", "abcdefghij"},
        {" \t/:* ?\"  ", ""},
        {"Canci\xc3\xb3n \xe3\x80\x80", "Canci\xc3\xb3n"},  // ideographic space trimmed
        {"\xc2\xa0x y\xe2\x80\x83", "x y"},                 // no-break and em spaces
        // Regression: a NUL stayed in the name, and the system ended the file name there.
        {"x\0y"s, "xy"},
        {"\0\0"s, ""},
        {" \0 Gol \0"s, "Gol"},
        {"a\x01"
         "b\x1f"
         "c\x7f"
         "d",
         "abcd"},  // C0 and DEL
        {"tab\there\nnext\r", "tabherenext"},
        {"c\xc2\x85"
         "d\xc2\x9f"
         "e\xc2\xa0"
         "f",
         "cde\xc2\xa0"
         "f"},  // C1 goes, U+00A0 stays
        {"bad\xff"
         "byte",
         "bad\xff"
         "byte"},  // not UTF-8: left as it is
    };
    // PrintToString escapes control characters, so a failing row can be told from its neighbours
    // in the log.
    for (const auto& row : rows)
        EXPECT_EQ(_sanitize_filename(row.typed), row.clean) << ::testing::PrintToString(row.typed);
}

// Regression: custom_name "x\u0000y" reserved "vimbal_hyperlapse_x" without ".mp4", and once
// that file existed the reservation loop never ended.
TEST(ClipJobs, NamesWithANulGetTheirExtensionAndTheirNumber) {
    using namespace std::string_literals;
    TempDir dir;
    // The typed name wins over the clip's path and goes through the sanitizer, which drops the
    // NUL: three characters in, "xy" out.
    const std::string base = output_base("/m/take.mov", "x\0y"s);
    EXPECT_EQ(base, "xy");
    // The renders folder doesn't exist yet, so the first call has to create it. Both calls must
    // leave a real file, as that is what marks a name as taken for the next call.
    const auto first = reserve_output_path(dir / "renders", "vimbal_hyperlapse_", base);
    const auto second = reserve_output_path(dir / "renders", "vimbal_hyperlapse_", base);
    for (const auto& reserved : {first, second}) {
        const std::string name = reserved.filename().string();
        // rfind with position 0 can only match at the start, which makes this a prefix test. The
        // same idiom is used throughout these tests.
        EXPECT_EQ(name.rfind("vimbal_hyperlapse_xy_", 0), 0u) << name;
        EXPECT_EQ(reserved.extension(), ".mp4") << name;
        EXPECT_TRUE(fs::is_regular_file(reserved)) << name;
    }
    EXPECT_NE(first, second);
    // A NUL from a clip's own file name is refused rather than cut short by the system.
    EXPECT_THROW(reserve_output_path(dir / "renders", "vimbal_", "x\0y"s), std::invalid_argument);
    // Still the two files from above: the refused call must not have left a third.
    EXPECT_EQ(count_entries(dir / "renders"), 2u);
}

// Regression: the reservation tried "_2", "_3", ... for ever when every name was taken.
TEST(ClipJobs, OutputReservationGivesUpAfterAThousandTakenNames) {
    TempDir dir;
    const fs::path renders = dir / "renders";
    // The files below are opened directly, and an ofstream doesn't create missing folders.
    fs::create_directories(renders);
    // Every name of this second and the next two is taken, so the call below finds them all
    // taken whichever of those seconds it reads.
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // Covers the stamps now, now + 1 and now + 2, each with the full number of tries.
    for (auto second = now; second < now + 3; ++second) {
        const std::string stem = "vimbal_full_" + std::to_string(second);
        for (int n = 1; n <= MAX_OUTPUT_NAME_TRIES; ++n) {
            // Appended piece by piece: gcc 12 warns (-Wrestrict) on "_" + std::to_string(n).
            std::string name = stem;
            // The first try has no number and the second is "_2", so the names run stem.mp4,
            // stem_2.mp4 and so on, the same sequence the reservation goes through.
            if (n > 1) name.append("_").append(std::to_string(n));
            // The temporary stream creates an empty file and closes it at the end of the
            // statement; a name counts as taken by existing, whatever the file holds.
            std::ofstream(renders / name.append(".mp4"));
        }
    }
    try {
        // Prefix "vimbal_" and base "full" join to the "vimbal_full_" stem used above; change one
        // and the other has to follow.
        reserve_output_path(renders, "vimbal_", "full");
        ADD_FAILURE() << "a name was reserved";
    } catch (const ApplyError& e) {
        const std::string message = e.what();
        EXPECT_EQ(message.rfind("Ya hay 1000 archivos con el nombre vimbal_full_", 0), 0u)
            << message;
        // The message is checked in two parts because the stamp between them depends on the second
        // in which the call ran.
        EXPECT_TRUE(message.ends_with(" en " + renders.string() + " -- elegi otro nombre"))
            << message;
    }
    // Giving up must neither add a file nor remove one.
    EXPECT_EQ(count_entries(renders), 3u * MAX_OUTPUT_NAME_TRIES);
}

TEST(ClipJobs, OutputBase) {
    // Null and an empty string both count as no name given, and the clip's stem is used. Only the
    // last extension goes, so "take.01.mov" gives "take.01".
    EXPECT_EQ(output_base("/m/take.01.mov", nullptr), "take.01");
    EXPECT_EQ(output_base("/m/take.01.mov", ""), "take.01");
    // A name that was typed but cleans to nothing stays empty; it doesn't fall back to the clip's
    // stem.
    EXPECT_EQ(output_base("/m/take.mov", " <|> "), "");
    EXPECT_EQ(output_base("/m/take.mov", "Gol: 2?"), "Gol 2");
    // A number is refused rather than turned into the text "5".
    EXPECT_THROW(output_base("/m/take.mov", 5), std::invalid_argument);
}

TEST(ClipJobs, OutputNamesAreReservedAndNeverShared) {
    TempDir dir;
    const auto first = reserve_output_path(dir / "renders", "vimbal_", "");
    const auto second = reserve_output_path(dir / "renders", "vimbal_", "");
    const std::string a = first.filename().string();
    const std::string b = second.filename().string();
    // ASSERT rather than EXPECT, because the substr calls below subtract 4 from the length and
    // need a name at least that long.
    ASSERT_EQ(a.rfind("vimbal__", 0), 0u) << a;  // an empty base leaves two underscores
    // Same second: the second reservation gets "_2"; across a second boundary a new stamp.
    if (a.substr(0, a.size() - 4) == b.substr(0, a.size() - 4)) {
        // The 4 characters cut off are ".mp4", so "vimbal__1700000000.mp4" would be followed by
        // "vimbal__1700000000_2.mp4".
        EXPECT_EQ(b, a.substr(0, a.size() - 4) + "_2.mp4");
    }
    EXPECT_NE(first, second);
    EXPECT_TRUE(std::filesystem::exists(first));
}

TEST(ClipJobs, SpeedUpArgumentsKeepNumbersAsReceived) {
    // Seek and duration are written with four decimals, while speed and fps keep the form they
    // arrived in. They come before -i, so they act on the input, and the duration counts source
    // seconds, not sped-up ones.
    const auto args = speed_up_args("/in put.mov", 0.0, 3.0, 4, "/out.mp4", 30);
    const std::vector<std::string> expected = {
        "ffmpeg",     "-y",      "-ss",         "0.0000",  "-t",
        "3.0000",     "-i",      "/in put.mov", "-vf",     "setpts=(1/4)*PTS,fps=30",
        "-an",        "-c:v",    "libx264",     "-preset", "fast",
        "-crf",       "18",      "-pix_fmt",    "yuv420p", "-movflags",
        "+faststart", "/out.mp4"};
    EXPECT_EQ(args, expected);
    // Element 9 is the filter. An integer 4 gives "1/4" and a floating 4.0 gives "1/4.0", so the
    // JSON number's type has to survive up to this point.
    EXPECT_EQ(speed_up_args("a", 2.5, 1, 4.0, "b", 29.97)[9], "setpts=(1/4.0)*PTS,fps=29.97");
    // An fps of 0 leaves the fps filter out instead of writing "fps=0".
    EXPECT_EQ(speed_up_args("a", 2.5, 1, 2, "b", 0)[9], "setpts=(1/2)*PTS");
    EXPECT_EQ(speed_up_args("a", 2.5, 1, 2, "b", nullptr)[3], "2.5000");
}

// The same runs cut on decoded frames, for streams whose demuxer can't seek near their start:
// the seek and the duration become a trim ahead of any other filter.
TEST(ClipJobs, SeekByDecodingTrimsDecodedFrames) {
    // The trim filter leaves timestamps as they were, so setpts=PTS-STARTPTS has to bring them
    // back to zero before the speed change divides them. Otherwise the start offset would stay in
    // the output's times.
    const std::vector<std::string> speed_up = {
        "ffmpeg",
        "-y",
        "-i",
        "/in.avi",
        "-vf",
        "trim=start=0.0313:duration=3.0000,setpts=PTS-STARTPTS,"
        "setpts=(1/4)*PTS,fps=30",
        "-an",
        "-c:v",
        "libx264",
        "-preset",
        "fast",
        "-crf",
        "18",
        "-pix_fmt",
        "yuv420p",
        "-movflags",
        "+faststart",
        "/out.mp4"};
    EXPECT_EQ(seek_by_decoding(speed_up_args("/in.avi", 0.0313, 3.0, 4, "/out.mp4", 30)), speed_up);
    // With no -vf in the arguments, one is added right after the input to hold the trim.
    const std::vector<std::string> trim = {
        "ffmpeg",  "-y",    "-i",
        "/in.avi", "-vf",   "trim=start=0.0313:duration=2.0000,setpts=PTS-STARTPTS",
        "-an",     "/t.mp4"};
    EXPECT_EQ(seek_by_decoding({"ffmpeg", "-y", "-ss", "0.0313", "-t", "2.0000", "-i", "/in.avi",
                                "-an", "/t.mp4"}),
              trim);
    // Without a seek and a duration there is nothing to turn into a trim, and the call throws
    // rather than returning the arguments unchanged.
    EXPECT_THROW(seek_by_decoding({"ffmpeg", "-i", "/in.avi", "/t.mp4"}), std::invalid_argument);
}

// Records every argument vector the encoder is started with during the test.
class RecordedRuns : public ::testing::Test {
  protected:
    testkit::RecordedRuns recorded;
};

// A complete body whose frames 15 to 105 at 30 fps mean 0.5 s to 3.5 s. The fps is a Json so that
// a row can also pass a zero or a string.
Json speed_up_body(const std::string& path, const Json& fps = 30.0) {
    Json body = Json::object();
    body["hyperlapse_only"] = true;
    body["clip_file_path"] = path;
    body["source_start_frame"] = 15;
    body["source_end_frame"] = 105;
    body["source_fps"] = fps;
    body["hyperlapse_speed"] = 3;
    return body;
}

// The body is taken by value, so the caller's copy keeps its speed.
Json with_speed(Json body, const Json& speed) {
    body["hyperlapse_speed"] = speed;
    return body;
}

TEST(ClipJobs, PlayableSpeedsRunFrom20TimesSlowerTo100TimesFaster) {
    // Both limits are inclusive: 0.05 is 1/20 and passes, 0.0499 doesn't. NaN needs its own row
    // because every ordered comparison with it is false, so a check of the form "below the minimum
    // or above the maximum" would let it through.
    const struct {
        double speed;
        bool playable;
    } rows[] = {
        {0.05, true},
        {100.0, true},
        {1.0, true},
        {0.25, true},
        {0.0499, false},
        {100.0001, false},
        {0.0, false},
        {-0.0, false},
        {-4.0, false},
        {0.0001, false},
        {std::numeric_limits<double>::infinity(), false},
        {-std::numeric_limits<double>::infinity(), false},
        {std::numeric_limits<double>::quiet_NaN(), false},
    };
    for (const auto& row : rows)
        EXPECT_EQ(is_playable_speed(row.speed), row.playable) << row.speed;
}

TEST_F(RecordedRuns, SpeedUpJobRendersOnlyTheRangeAndLeavesTempAlone) {
    TempDir media;
    const auto clip = testkit::make_test_clip(media.path(), 4.0);
    // Forgets whatever was recorded while the clip was made, so that the count of one run below is
    // the job's alone.
    recorded.clear();
    TempDir tmp;
    // Copied into a string because setenv may invalidate the pointer getenv returned. An unset
    // variable and an empty one both become "" and are put back as unset.
    const std::string old_tmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    // From here temporary files land in an empty folder of the test's own, and the last check can
    // demand that it is empty again.
    setenv("TMPDIR", tmp.path().c_str(), 1);
    Json body = Json::object();
    // The flag is a number here, where the other bodies use true; both have to be accepted.
    body["hyperlapse_only"] = 1;
    body["clip_file_path"] = clip.string();
    body["source_start_frame"] = 15;
    body["source_end_frame"] = 105;
    body["source_fps"] = 30.0;
    body["hyperlapse_speed"] = 3;
    body["custom_name"] = " Gol: final ";
    const Json result = run_clip_job(testkit::job(), body);
    // Put back before the checks, since a failing ASSERT leaves the test at once.
    old_tmp.empty() ? unsetenv("TMPDIR") : setenv("TMPDIR", old_tmp.c_str(), 1);

    const std::string out = result.at("render_path");
    EXPECT_EQ(
        std::filesystem::path(out).filename().string().rfind("vimbal_hyperlapse_Gol final_", 0),
        0u);
    const auto runs = recorded.runs();
    // runs[0] is read next, so anything but one run has to stop the test here.
    ASSERT_EQ(runs.size(), 1u);
    // The encoder writes a temporary name beside the render, which takes the render's name
    // only once the file passed its check.
    const std::filesystem::path written = runs[0].back();
    EXPECT_EQ(written.parent_path(), std::filesystem::path(out).parent_path());
    EXPECT_TRUE(is_temporary_render_name(written.filename().string())) << written;
    EXPECT_EQ(
        written.filename().string().rfind(std::filesystem::path(out).stem().string() + "-part-", 0),
        0u);
    EXPECT_FALSE(std::filesystem::exists(written));
    // Start is 15 / 30 = 0.5 s and duration (105 - 15) / 30 = 3 s. The fps arrives as 30.0 and is
    // written so, while the speed stays a bare 3.
    EXPECT_EQ(runs[0], (std::vector<std::string>{"ffmpeg",     "-y",
                                                 "-ss",        "0.5000",
                                                 "-t",         "3.0000",
                                                 "-i",         clip.string(),
                                                 "-vf",        "setpts=(1/3)*PTS,fps=30.0",
                                                 "-an",        "-c:v",
                                                 "libx264",    "-preset",
                                                 "fast",       "-crf",
                                                 "18",         "-pix_fmt",
                                                 "yuv420p",    "-movflags",
                                                 "+faststart", written.string()}));
    const auto info = testkit::probe(out);
    // 3 s of source at speed 3 last 1 s; the tolerance is about two frames at 30 fps.
    EXPECT_NEAR(info.duration, 1.0, 0.07);
    EXPECT_FALSE(info.has_audio());
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST_F(RecordedRuns, FailuresInOrderAndNoEmptyReservationLeftBehind) {
    TempDir media;
    // The file exists and has a video's extension, so only an attempt to read it can show that it
    // isn't one.
    const auto text_file = media / "notes.mp4";
    std::ofstream(text_file) << "not a video";
    // Other tests render into the same folder at the same time: look for this test's name only.
    const std::string name = "leftover-check";
    const auto leftovers = [&] {
        int found = 0;
        // With an error code the iterator doesn't throw on a missing folder but starts at its end,
        // so a renders folder that was never created counts as no leftovers.
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(RENDERS_DIR(), ec)) {
            found += entry.path().filename().string().find(name) != std::string::npos;
        }
        return found;
    };
    // The rows also pin down which complaint comes first when a body has several faults. An empty
    // path beats a bad speed, and a bad speed beats a path that isn't local: "relative.mp4" at
    // speed 0 reports the speed.
    const struct {
        Json body;
        std::string error;  // a prefix of the failure's message
        bool apply_error;
    } rows[] = {
        {Json::parse(R"({"hyperlapse_only": true})"), "'clip_file_path'", false},
        {Json::parse(R"({"hyperlapse_only": true, "clip_file_path": "/x", "source_fps": 1})"),
         "'source_start_frame'", false},
        {Json::parse(R"({"hyperlapse_only": true, "clip_file_path": "", "source_start_frame": 0,
            "source_end_frame": 1, "source_fps": 1, "hyperlapse_speed": 2})"),
         MSG_EMPTY_CLIP_PATH, true},
        {speed_up_body(text_file.string(), 0), MSG_FPS_ZERO, false},
        {speed_up_body(text_file.string(), "30"), "source_fps must be a number", false},
        {speed_up_body("http://example.com/a.mp4"),
         MSG_CLIP_NOT_LOCAL + std::string("http://example.com/a.mp4\n"), false},
        {speed_up_body("concat:/a.mp4|/b.mp4"), MSG_CLIP_NOT_LOCAL, false},
        {speed_up_body("relative.mp4"), MSG_CLIP_NOT_LOCAL, false},
        // Regression: speed 0 rendered a file without streams and reported done, and
        // 0.0001 rendered for hours. Refused before the renders folder is touched.
        {with_speed(speed_up_body(text_file.string()), 0), MSG_SPEED_OUT_OF_RANGE, true},
        {with_speed(speed_up_body(text_file.string()), -2), MSG_SPEED_OUT_OF_RANGE, true},
        {with_speed(speed_up_body(text_file.string()), 0.0001), MSG_SPEED_OUT_OF_RANGE, true},
        {with_speed(speed_up_body(text_file.string()), 0.0499), MSG_SPEED_OUT_OF_RANGE, true},
        {with_speed(speed_up_body(text_file.string()), 100.5), MSG_SPEED_OUT_OF_RANGE, true},
        {with_speed(speed_up_body(text_file.string()), std::numeric_limits<double>::infinity()),
         MSG_SPEED_OUT_OF_RANGE, true},
        {with_speed(speed_up_body(text_file.string()), std::numeric_limits<double>::quiet_NaN()),
         MSG_SPEED_OUT_OF_RANGE, true},
        {with_speed(speed_up_body("relative.mp4"), 0), MSG_SPEED_OUT_OF_RANGE, true},
        {with_speed(speed_up_body(""), 0), MSG_EMPTY_CLIP_PATH, true},
        {with_speed(speed_up_body(text_file.string()), "3"), "hyperlapse_speed must be a number",
         false},
        {speed_up_body(text_file.string()), MSG_NOT_A_VIDEO + text_file.string(), false},
    };
    for (const auto& row : rows) {
        Json body = row.body;
        // The same name goes into each body, because leftovers() finds files by it.
        body["custom_name"] = name;
        try {
            run_clip_job(testkit::job(), body);
            ADD_FAILURE() << "no failure for " << row.body.dump();
        } catch (const ApplyError& e) {
            EXPECT_TRUE(row.apply_error);
            // An ApplyError has to match in full; the other failures are compared as a prefix
            // only, as more text may follow.
            EXPECT_EQ(std::string(e.what()), row.error);
        } catch (const std::exception& e) {
            EXPECT_FALSE(row.apply_error) << e.what();
            EXPECT_EQ(std::string(e.what()).rfind(row.error, 0), 0u) << e.what();
        }
        // Checked after each row, so a reservation left behind is reported with the body that
        // caused it.
        EXPECT_EQ(leftovers(), 0) << row.body.dump();
    }
    // Only the last row got as far as the encoder; none of the others started anything.
    EXPECT_EQ(recorded.runs().size(), 1u);
}

std::vector<cv::Mat> decode_all(const fs::path& file) {
    cv::VideoCapture cap(file.string(), cv::CAP_FFMPEG);
    std::vector<cv::Mat> frames;
    cv::Mat frame;
    // read() reuses the frame's buffer and copying a Mat shares its pixels, so without the clone
    // all entries would show the last picture. A file that can't be opened gives an empty vector.
    while (cap.read(frame))
        frames.push_back(frame.clone());
    return frames;
}

// Regression: a start of 11/30 s written rounded (0.3667) made the encoder skip frame 11.
TEST(ClipJobs, TrimStartsOnItsFirstFrameAndKeepsExactlyTheRange) {
    TempDir dir;
    const auto clip = testkit::make_test_clip(dir.path(), 2.0);
    const auto source = decode_all(clip);
    // The two starts round in opposite directions at four decimals: 11/30 = 0.36667 goes up to
    // 0.3667, past the frame's own time, and 7/30 = 0.23333 goes down to 0.2333.
    for (const auto& [start, end] : {std::pair{11, 21}, std::pair{7, 29}}) {
        const auto trimmed_path = dir / "trimmed.mp4";
        _trim_clip_to_file(testkit::job(), clip.string(), start, end, 30, trimmed_path.string());
        const auto trimmed = decode_all(trimmed_path);
        // The end is exclusive, so 11 to 21 gives 10 frames. ASSERT, because front() on an empty
        // vector is undefined.
        ASSERT_EQ(trimmed.size(), static_cast<std::size_t>(end - start));
        // The first frame is closest to the source frame it should be (crf 16 is not lossless).
        int closest = -1;
        double best = 1e18;
        // Looks two frames to either side, enough to catch a start that is off by one or two. The
        // start has to be at least 2 and end up at least 3 frames before the source's end, or the
        // index leaves the vector.
        for (int f = start - 2; f <= start + 2; ++f) {
            const double d =
                cv::norm(trimmed.front(), source[static_cast<std::size_t>(f)], cv::NORM_L1);
            if (d < best) best = d, closest = f;
        }
        EXPECT_EQ(closest, start);
    }
}

}  // namespace
}  // namespace brindo
