#include "engine/jobs/output_check.hpp"

#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <vector>

#include "engine/jobs/clip_jobs.hpp"
#include "engine/jobs/job_common.hpp"
#include "engine/render/render_engine.hpp"
#include "tests/support/clips.hpp"
#include "tests/support/fake_encoder.hpp"
#include "tests/support/job_bodies.hpp"
#include "tests/support/test_job.hpp"

namespace brindo {
namespace {
namespace fs = std::filesystem;
using testkit::FakeEncoder;
using testkit::TempDir;

// The output files whose names hold `name`, in the renders folder.
int outputs_named(const std::string& name) {
    return testkit::names_containing(RENDERS_DIR(), name);
}

Json body_for(const fs::path& clip, bool speed_up, const std::string& name, double frames = 60) {
    Json extra = {{"hyperlapse_speed", 2},
                  {"slow_intensity", 50},
                  {"manual_start_pct", 20},
                  {"manual_end_pct", 60},
                  {"custom_name", name}};
    if (speed_up) extra["hyperlapse_only"] = true;
    return testkit::ramp_job_body(clip, 0, frames, extra);
}

// The first line of the job's failure, or "" when it reported done.
std::string failure_of(const Json& body) {
    try {
        run_clip_job(testkit::job(), body);
        return "";
    } catch (const std::exception& e) {
        const std::string what = e.what();
        return what.substr(0, what.find('\n'));
    }
}

// Sets the render engine of every job started while it lives, through the environment.
class EngineForTheTest {
  public:
    explicit EngineForTheTest(const char* engine) { ::setenv(RENDER_ENGINE_ENV, engine, 1); }
    ~EngineForTheTest() { ::unsetenv(RENDER_ENGINE_ENV); }
};

// Regression: ffmpeg exiting 0 without a usable file made both jobs report done.
TEST(OutputCheck, EncoderThatExitsZeroWithoutAGoodFileFailsTheJob) {
    TempDir media;
    const fs::path clip = testkit::make_test_clip(media.path(), 2.0);
    const struct {
        const char* engine;
        const char* fake;
        bool speed_up;
        const char* message;
    } rows[] = {
        {"frames", "exit 0", true, MSG_BROKEN_OUTPUT},
        {"minterpolate", "exit 0", false, MSG_BROKEN_TRIM},
        {"frames", "exit 0", false, MSG_BROKEN_TRIM},
        {"frames", "for last; do :; done; echo 'not a video' > \"$last\"; exit 0", true,
         MSG_BROKEN_OUTPUT},
        // Everything but the join is real; the join leaves the output empty.
        {"minterpolate", "case \"$*\" in *concat*) exit 0;; esac; exec /usr/bin/ffmpeg \"$@\"",
         false, MSG_BROKEN_OUTPUT},
        // The join writes half the frames.
        {"minterpolate",
         "case \"$*\" in *concat*) for last; do :; done;"
         " /usr/bin/ffmpeg -y -v error -f lavfi -i testsrc2=s=320x180:r=30:d=0.5 -pix_fmt yuv420p"
         " \"$last\"; exit 0;; esac; exec /usr/bin/ffmpeg \"$@\"",
         false, MSG_BROKEN_OUTPUT},
        // The trim writes half the range.
        {"minterpolate",
         "case \"$*\" in *'-crf 16'*) for last; do :; done;"
         " /usr/bin/ffmpeg -y -v error -f lavfi -i testsrc2=s=320x180:r=30:d=1 -pix_fmt yuv420p"
         " \"$last\"; exit 0;; esac; exec /usr/bin/ffmpeg \"$@\"",
         false, MSG_BROKEN_TRIM},
        // In one pass: the read of the range leaves half the range's frames.
        {"frames",
         "case \"$*\" in *'-qp 0'*) for last; do :; done;"
         " /usr/bin/ffmpeg -y -v error -f lavfi -i testsrc2=s=16x16:r=30:d=1 -pix_fmt yuv420p"
         " \"$last\"; exit 0;; esac; exec /usr/bin/ffmpeg \"$@\"",
         false, MSG_BROKEN_TRIM},
        // The one pass's encoder takes every frame and writes nothing.
        {"frames",
         "case \"$*\" in *'-i - '*) cat > /dev/null; exit 0;; esac; exec /usr/bin/ffmpeg \"$@\"",
         false, MSG_BROKEN_OUTPUT},
    };
    for (const auto& row : rows) {
        const EngineForTheTest engine(row.engine);
        const FakeEncoder fake(row.fake);
        const std::string name = "check-" + std::to_string(::getpid());
        EXPECT_EQ(failure_of(body_for(clip, row.speed_up, name)), row.message) << row.fake;
        // The broken file goes, empty or not.
        EXPECT_EQ(outputs_named(name), 0) << row.fake;
    }
    // The real encoder passes the same check.
    const std::string name = "good-" + std::to_string(::getpid());
    for (bool speed_up : {true, false}) {
        const Json result = run_clip_job(testkit::job(), body_for(clip, speed_up, name));
        fs::remove(result.at("render_path").get<std::string>());
    }
}

// Variable-rate sources, where a correct trim holds more frames than the range has: an MP4
// whose pictures thin out after frame 60 to one every eight frames (so a range that ends at
// frame 100 ends between the pictures of frames 96 and 104), and an AVI at 15 fps with one
// picture every six frames whose other frames are empty drop chunks.
struct VariableRateClips {
    TempDir dir;
    fs::path thinning = dir / "thinning.mp4";
    fs::path drops = dir / "drops.avi";
    VariableRateClips() {
        testkit::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=320x180:r=30:d=4", "-vf",
                         "select='lt(n,60)+not(mod(n,8))'", "-fps_mode", "vfr", "-c:v", "libx264",
                         "-preset", "ultrafast", "-pix_fmt", "yuv420p", thinning.string()});
        testkit::ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=320x180:r=15:d=6", "-vf",
                         "select='not(mod(n,6))+eq(n,89)'", "-fps_mode", "passthrough", "-c:v",
                         "cinepak", drops.string()});
    }
};

// Regression: correct trims of variable-rate clips read as incomplete ("holds 104 frames
// instead of 100"), while a trim cut short must still fail.
TEST(OutputCheck, TrimsAreMeasuredAgainstTheRangesPictures) {
    const VariableRateClips clips;
    const fs::path steady = testkit::make_test_clip(clips.dir.path(), 2.0);
    const struct {
        fs::path source;
        double fps, range_frames, trimmed_frames;
        bool complete;
    } rows[] = {
        {clips.thinning, 30, 100, 100, true},  // the copy holds frame 96 until 104
        {clips.thinning, 30, 120, 120, true}, {clips.thinning, 30, 100, 70, false},
        {clips.drops, 15, 90, 90, true},  // the copy holds the last picture a few frames more
        {clips.drops, 15, 90, 60, false},     {steady, 30, 60, 60, true},
        {steady, 30, 60, 56, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.source.filename().string() + " " + std::to_string(row.trimmed_frames));
        TempDir out;
        const fs::path trimmed = out / "trimmed.mp4";
        const ProcessResult run = _trim_clip_to_file(testkit::job(), row.source.string(), 0,
                                                     row.trimmed_frames, row.fps, trimmed.string());
        try {
            require_complete_trim(testkit::job(), trimmed, row.source.string(), 0.0,
                                  row.range_frames / row.fps, run.err);
            EXPECT_TRUE(row.complete) << "a short trim passed";
        } catch (const BrokenVideoError& e) {
            const std::string what = e.what();
            EXPECT_FALSE(row.complete) << what;
            EXPECT_EQ(what.substr(0, what.find('\n')), MSG_BROKEN_TRIM);
        }
    }
}

// Ramp jobs over those clips: 60 frames at normal speed, the rest as a fast marker range
// (five times as fast) to the clip's end. Their plans equal their renders, and the file ends
// where the record says, holding about the frames the range asks for.
TEST(OutputCheck, VariableRateClipsRenderAsRampJobs) {
    const VariableRateClips clips;
    const struct {
        fs::path source;
        double fps, frames;
    } rows[] = {{clips.thinning, 30, 100}, {clips.drops, 15, 90}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.source.filename().string());
        const Json body = testkit::ramp_job_body(row.source, 0, row.frames,
                                                 Json{{"source_fps", row.fps},
                                                      {"marker_slow_ranges", Json::array()},
                                                      {"marker_fast_ranges", {{60, 100000}}},
                                                      {"fast_intensity", 100},
                                                      {"custom_name", "variable-rate"}});
        Json plan_body = body;
        plan_body["solo_plan"] = true;
        const Json plan = run_clip_job(testkit::job(), plan_body);
        Json rendered = run_clip_job(testkit::job(), body);
        const std::string path = rendered.at("render_path");
        const auto video = testkit::probe(path).video();
        ASSERT_NE(video, nullptr);
        const double end = rendered.at("fast_segments").back().at("end_seconds").get<double>();
        EXPECT_NEAR(static_cast<double>(video->frames), end * row.fps, 1.0);
        EXPECT_NEAR(static_cast<double>(video->frames), 60 + (row.frames - 60) / 5, 2.0);
        rendered["render_path"] = nullptr;
        EXPECT_EQ(plan, rendered);
        fs::remove(path);
    }
}

// A tiny tmpfs of `size`, unmounted with the object; skipped unless we may mount. Mounted on a
// fresh temporary folder, or on `at` (made first) when given.
class TinyDisk {
  public:
    explicit TinyDisk(const std::string& size, const fs::path& at = {}) {
        if (at.empty()) own_.emplace();
        path_ = at.empty() ? own_->path() : at;
        std::error_code ec;
        fs::create_directories(path_, ec);
        ok_ = ::geteuid() == 0 &&
              ::mount("tmpfs", path_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
    }
    ~TinyDisk() {
        if (ok_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    bool ok() const { return ok_; }
    const fs::path& path() const { return path_; }

  private:
    std::optional<TempDir> own_;
    fs::path path_;
    bool ok_ = false;
};

// Regression: a trimmed clip cut short by a full temporary folder read as "El clip es
// demasiado corto".
TEST(OutputCheck, FullTemporaryFolderReadsAsTheDiskError) {
    TempDir media;
    const fs::path clip = testkit::make_test_clip(media.path(), 2.0);
    // The trimmed clip, or in one pass the stand-in of it, which is far smaller.
    for (const auto& [engine, size] :
         {std::pair{"minterpolate", "48k"}, std::pair{"frames", "4k"}}) {
        SCOPED_TRACE(engine);
        const EngineForTheTest pinned(engine);
        const TinyDisk disk(size);
        if (!disk.ok()) GTEST_SKIP() << "needs root to mount a tiny tmpfs";
        const std::string old_tmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
        setenv("TMPDIR", disk.path().c_str(), 1);
        const std::string failure = failure_of(body_for(clip, false, "disk-full"));
        old_tmp.empty() ? unsetenv("TMPDIR") : setenv("TMPDIR", old_tmp.c_str(), 1);
        EXPECT_EQ(failure, MSG_DISK_FULL_TEMP);
        EXPECT_TRUE(fs::is_empty(disk.path()));
    }
}

// Regression: a ramp job on a full disk reported the disk error but left a 204,800-byte
// unreadable file in the renders folder. The folder is a tiny disk with room for the empty
// reservation but not for the render; the trimmed clip goes to the temporary folder, which
// stays on a normal disk. The renders folder is fixed the first time it is asked for, so this
// needs a process of its own (as CTest runs every case).
TEST(OutputCheck, FullRendersDiskLeavesNothingInTheRendersFolder) {
    TempDir media;
    const fs::path clip = testkit::make_test_clip(media.path(), 3.0);
    TempDir home;
    const fs::path renders = renders_dir_for_home(home.path());
    const TinyDisk disk("64k", renders);
    if (!disk.ok()) GTEST_SKIP() << "needs root to mount a tiny tmpfs";
    const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("HOME", home.path().c_str(), 1);
    const bool fresh = RENDERS_DIR() == renders;
    old_home.empty() ? unsetenv("HOME") : setenv("HOME", old_home.c_str(), 1);
    if (!fresh) GTEST_SKIP() << "the renders folder was fixed earlier in this process";
    // A temporary folder of its own: a companion starting elsewhere on this machine sweeps the
    // shared one by name.
    TempDir tmp;
    const std::string old_tmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    setenv("TMPDIR", tmp.path().c_str(), 1);
    struct RestoreTmp {
        std::string old;
        ~RestoreTmp() { old.empty() ? unsetenv("TMPDIR") : setenv("TMPDIR", old.c_str(), 1); }
    } restore_tmp{old_tmp};

    for (bool speed_up : {false, true}) {
        SCOPED_TRACE(speed_up ? "speed-up job" : "ramp job");
        EXPECT_EQ(failure_of(body_for(clip, speed_up, "full-disk", 90)), MSG_DISK_FULL_OUTPUT);
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(renders))
            left.push_back(entry.path().filename().string() + " (" +
                           std::to_string(entry.is_regular_file() ? entry.file_size() : 0) +
                           " bytes)");
        EXPECT_TRUE(left.empty()) << testing::PrintToString(left);
        for (const auto& entry : fs::directory_iterator(renders))
            fs::remove_all(entry.path());
    }
}

TEST(OutputCheck, FileOnAFullDiskReadsAsTheDiskError) {
    const TinyDisk disk("48k");
    if (!disk.ok()) GTEST_SKIP() << "needs root to mount a tiny tmpfs";
    const fs::path out = disk.path() / "out.mp4";
    const ProcessResult run =
        run_process({"ffmpeg", "-y", "-f", "lavfi", "-i", "testsrc2=s=320x180:r=30:d=2", "-c:v",
                     "libx264", "-preset", "fast", "-crf", "16", "-pix_fmt", "yuv420p", "-movflags",
                     "+faststart", out.string()});
    try {
        require_good_video(out, 2.0, 30.0, run.err, VideoRole::output);
        FAIL() << "a file on a full disk passed";
    } catch (const BrokenVideoError& e) {
        const std::string what = e.what();
        EXPECT_EQ(what.substr(0, what.find('\n')), MSG_DISK_FULL_OUTPUT);
        EXPECT_NE(what.find("ffmpeg:\n"), std::string::npos) << what;
    }
}

}  // namespace
}  // namespace brindo
