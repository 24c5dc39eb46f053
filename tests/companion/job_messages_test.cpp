// What the editor reads when a job fails for a reason the user can mend: a Spanish sentence in
// `error`, the technical detail only in `traceback`; messages with a fixed wording keep it.
#include "companion/job_table.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "engine/jobs/clip_jobs.hpp"
#include "engine/jobs/job_common.hpp"
#include "engine/jobs/job_common_internal.hpp"
#include "engine/jobs/output_check.hpp"
#include "engine/jobs/ramp_job.hpp"
#include "engine/jobs/speed_up_job.hpp"
#include "engine/render/speed_up.hpp"
#include "tests/support/clips.hpp"
#include "tests/support/job_bodies.hpp"

namespace brindo {
namespace {
namespace fs = std::filesystem;
using testkit::ramp_job_body;
using testkit::TempDir;

// The record the job runner stores for `body`.
Json record_of(const JobRunner& run, const Json& body) {
    // The table lives for this call alone, so the record is returned by value. It is looked up as
    // soon as _run_job returns, with no polling. If no record was stored the result is a null
    // Json, which fails the calling test.
    JobTable table;
    _run_job(table, run, "job1", body, std::make_shared<JobContext>());
    const auto record = find_record(table, "job1");
    return record ? *record : Json();
}

// One usable clip and two inputs that are not clips but share its .mp4 ending, so the name alone
// can't tell them apart. The clip is 4.0 s at 30 fps, 120 frames, which puts the range 500 to 600
// past its end and 0 to 90 inside it.
struct Media {
    TempDir dir;
    fs::path clip, text_file, folder;
    Media() {
        clip = testkit::make_test_clip(dir.path(), 4.0, 30, "clip.mp4");
        text_file = dir / "notes.mp4";
        // The unnamed stream closes at the end of this statement, so the text is on disk before a
        // job reads it.
        std::ofstream(text_file) << "not a video\n";
        folder = dir / "folder.mp4";
        fs::create_directory(folder);
    }
};

// The tests share one Media, made before the first of them, so a test must not change or remove
// its files.
class JobMessages : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { media = new Media(); }
    static void TearDownTestSuite() { delete media; }

    // The default `extra` is a null Json, not an empty object, so it is replaced here before
    // ramp_job_body gets it.
    static Json ramp(const fs::path& clip, double start, double end, const Json& extra = {}) {
        return ramp_job_body(clip, start, end, extra.is_object() ? extra : Json::object());
    }

    // Starts from the ramp body and turns it into a speed-up body. The speed of 3 is filled in
    // only when `extra` gave none, so rows that ask for 0 or -2 keep their value.
    static Json speed_up(const fs::path& clip, double start, double end, const Json& extra = {}) {
        Json body = ramp(clip, start, end, extra);
        body.erase("slow_intensity");
        body.erase("smoothness");
        body["hyperlapse_only"] = true;
        if (!body.contains("hyperlapse_speed")) body["hyperlapse_speed"] = 3;
        return body;
    }

    static inline Media* media = nullptr;
};

TEST_F(JobMessages, UserCausableFailuresReadInSpanishWithTheDetailInTheTrace) {
    // 300 bytes is over the 255 that common Linux file systems allow for one name, so the system
    // itself refuses it.
    const std::string long_name(300, 'a');
    // JSON text has no way to write infinity, so this row works only because the body is passed as
    // an object and not parsed from a string.
    const double inf = std::numeric_limits<double>::infinity();
    // The same bad range can fail at different steps. Frames 500 to 600 as a ramp give a fixed
    // message without a trace; as a speed-up they give the same message, but it comes from the
    // output check and carries a trace.
    const struct {
        const char* name;
        Json body;
        std::string error;
        // Empty: a message without trace; otherwise text the trace must hold.
        std::vector<std::string> trace;
    } rows[] = {
        {"text file as clip, ramp",
         ramp(media->text_file, 0, 90),
         MSG_NOT_A_VIDEO + media->text_file.string(),
         {"in step: motion analysis", "ffmpeg exited with status", media->text_file.string()}},
        {"text file as clip, speed-up",
         speed_up(media->text_file, 0, 90),
         MSG_NOT_A_VIDEO + media->text_file.string(),
         {"in step: render speed-up", "ffmpeg exited with status"}},
        {"missing file",
         ramp(media->dir / "gone.mp4", 0, 90),
         MSG_CLIP_NOT_FOUND + (media->dir / "gone.mp4").string(),
         {"clip_file_path is not an existing local file"}},
        {"folder as clip",
         speed_up(media->folder, 0, 90),
         MSG_CLIP_IS_FOLDER + media->folder.string(),
         {"in step: speed-up job"}},
        {"zero-frame range, ramp",
         ramp(media->clip, 10, 10),
         MSG_EMPTY_RANGE,
         {"in step: clip range", "range without frames"}},
        {"backwards range, speed-up",
         speed_up(media->clip, 10, 5),
         MSG_EMPTY_RANGE,
         {"source_start_frame 10.0, source_end_frame 5.0"}},
        {"one-frame range at speed 3",
         speed_up(media->clip, 10, 11),
         MSG_RANGE_TOO_SHORT_FOR_SPEED,
         {"in step: check output", "does not open as a video"}},
        {"range before the media, ramp",
         ramp(media->clip, -10, 60),
         MSG_RANGE_BEFORE_MEDIA,
         {"in step: clip range", "source_start_frame -10.0"}},
        {"source_fps 0, ramp",
         ramp(media->clip, 0, 90, {{"source_fps", 0}}),
         MSG_FPS_ZERO,
         {"division by zero"}},
        {"source_fps 0, speed-up",
         speed_up(media->clip, 0, 90, {{"source_fps", 0.0}}),
         MSG_FPS_ZERO,
         {"division by zero"}},
        {"negative source_fps",
         speed_up(media->clip, 0, 90, {{"source_fps", -30}}),
         MSG_FPS_OUT_OF_RANGE,
         {"unusable frame rate", "source_fps -30.0"}},
        {"infinite source_fps",
         ramp(media->clip, 0, 90, {{"source_fps", inf}}),
         MSG_FPS_OUT_OF_RANGE,
         {"source_fps inf"}},
        {"range past the end, speed-up",
         speed_up(media->clip, 500, 600),
         MSG_RANGE_OUTSIDE_MEDIA,
         {"in step: check output"}},
        {"custom name too long",
         speed_up(media->clip, 0, 90, {{"custom_name", long_name}}),
         MSG_NAME_TOO_LONG,
         {"in step: make output name", "File name too long"}},
        // Messages whose wording is fixed stay as they are, without a trace.
        {"range past the end, ramp", ramp(media->clip, 500, 600), MSG_RANGE_OUTSIDE_MEDIA, {}},
        {"one-frame range, ramp", ramp(media->clip, 10, 11), MSG_TOO_SHORT_FOR_MOTION, {}},
        {"speed 0",
         speed_up(media->clip, 0, 90, {{"hyperlapse_speed", 0}}),
         MSG_SPEED_OUT_OF_RANGE,
         {}},
        {"negative speed",
         speed_up(media->clip, 0, 90, {{"hyperlapse_speed", -2}}),
         MSG_SPEED_OUT_OF_RANGE,
         {}},
        {"missing field",
         Json::parse(R"({"hyperlapse_only": true})"),
         "'clip_file_path'",
         {"MissingFieldError"}},
        {"unknown curve",
         ramp(media->clip, 0, 90,
              Json::parse(R"({"marker_slow_ranges": [[30, 60]], "ramp_curves": ["wobble"]})")),
         "'wobble'",
         {"out_of_range"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const Json record = record_of(run_clip_job, row.body);
        EXPECT_EQ(record.value("status", ""), "error") << record.dump();
        EXPECT_EQ(record.value("error", ""), row.error);
        // Checked both ways: a row with trace parts needs a traceback, and a row without them must
        // have no such key at all.
        EXPECT_EQ(record.contains("traceback"), !row.trace.empty());
        const std::string trace = record.value("traceback", "");
        // Each part may stand anywhere in the trace, in any order. For a row with no parts this
        // loop checks nothing, and the line on the key above is the whole test.
        for (const std::string& part : row.trace)
            EXPECT_NE(trace.find(part), std::string::npos) << part << " not in:\n" << trace;
    }
}

// The parent of the renders folder is a regular file, so the folder can't be created below it and
// the system reports "Not a directory".
TEST_F(JobMessages, RendersFolderBlockedByAFile) {
    TempDir home;
    const fs::path blocked = home / "Videos";
    std::ofstream(blocked) << "in the way";
    const fs::path renders = blocked / "Talvora Brindo";
    // A small lambda stands in for the clip job, so the failure still passes through _run_job and
    // is recorded like that of a real job.
    const Json record = record_of(
        [&](JobContext&, const Json&) -> Json {
            // This call is expected to throw. If it returned, the record would lack the expected
            // error and the comparison below would fail.
            reserve_output_path(renders, "vimbal_", "clip");
            return Json::object();
        },
        Json::object());
    EXPECT_EQ(record.value("error", ""), MSG_RENDERS_DIR_BLOCKED + renders.string());
    const std::string trace = record.value("traceback", "");
    EXPECT_NE(trace.find("Not a directory"), std::string::npos) << trace;
    // The file in the way must survive: making room by deleting or replacing it would lose the
    // user's data.
    EXPECT_TRUE(fs::is_regular_file(blocked));
}

}  // namespace
}  // namespace brindo
