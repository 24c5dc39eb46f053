/*
 * Follows a clip from its place on a timeline to a new timeline that holds its rendered version,
 * using an in-memory project whose changes can be read back. Reading comes first: the clip's
 * source data and its Blue and Red marker ranges. Finishing then imports the file, creates a
 * uniquely named timeline, makes it current and appends to it, with retries whose waits are
 * recorded instead of slept. The last tests join both halves around a job replaced by a lambda. In
 * the table tests each row builds its own objects, so no state passes from one row to the next.
 */
#include "hosts/resolve/timeline_adapter.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "engine/jobs/clip_jobs.hpp"
#include "engine/jobs/job_common.hpp"
#include "tests/hosts/resolve/fake_resolve.hpp"

namespace brindo {
namespace {
using namespace brindo::testkit;

// The user's timeline: "Intro" (60 frames) then "Clip" (50 frames, timeline frames 60-109).
struct Scene {
    // Declaration order matters here: the timeline is made by the project, and the clips are
    // placed by the timeline one after the other, so "Clip" starts where "Intro" ends.
    FakeProject project;
    std::shared_ptr<FakeTimeline> timeline = project.add_timeline("Timeline 1");
    std::shared_ptr<FakeTimelineItem> intro =
        timeline->add_clip("Intro", 60, Json{{"File Path", "/media/intro.mov"}, {"FPS", "25"}});
    std::shared_ptr<FakeTimelineItem> clip = timeline->add_clip(
        "Clip", 50, Json{{"File Path", "/media/clip.mov"}, {"FPS", "23.976"}, {"Frames", "500"}});
    std::vector<double> sleeps;
    // Stands in for the real wait: it returns at once and notes the seconds asked for. It captures
    // this, so a Scene must not be copied or moved.
    SleepFn sleep = [this](double seconds) { sleeps.push_back(seconds); };

    // Defaults to index 1, "Clip", and to options that add no markers.
    std::shared_ptr<ResolveTimeline> finish(const FinishOptions& options = {},
                                            long long clip_index = 1) {
        return finish_apply_with_rendered_file(project, *timeline, clip_index,
                                               "/renders/vimbal_x.mp4", options, sleep);
    }
    // The project adds timelines at the back, so this is the new one only after a creation
    // succeeded; before that it is the last one the test added.
    FakeTimeline& new_timeline() { return *project.timelines.back(); }
};

// Turns the outcome into text so that a table can hold success and failure in one column. Other
// exception types are not caught and fail the test.
std::string apply_error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const ApplyError& e) {
        return e.what();
    }
    return "(no ApplyError)";
}

// Index 1 is the second clip, so indexes count from 0. Comparing the JSON line also fixes the key
// order and the spacing.
TEST(ClipSourceInfo, ReadsTheClipAtTheIndexInRecordOrder) {
    Scene s;
    const ClipSourceInfo info = get_clip_source_info(*s.timeline, 1);
    EXPECT_EQ(to_json_line(to_json(info)),
              R"({"clip_file_path": "/media/clip.mov", "source_start_frame": 100, )"
              R"("source_end_frame": 150, "source_fps": 23.976, "clip_name": "Clip"})");
}

// The rate may come as text, with blanks around it, or as a number; each form must end as the same
// kind of double.
TEST(ClipSourceInfo, FrameRateIsReadFromTextOrNumber) {
    const struct {
        Json fps;
        double expected;
    } rows[] = {{"29.97", 29.97}, {" 24 ", 24.0}, {25, 25.0}, {59.94, 59.94}};
    for (const auto& row : rows) {
        Scene s;
        // The item holds its media through the base interface, so the cast is needed to reach the
        // fake's properties.
        std::static_pointer_cast<FakeMediaPoolItem>(s.clip->media)->properties["FPS"] = row.fps;
        EXPECT_EQ(get_clip_source_info(*s.timeline, 1).source_fps, row.expected) << row.fps;
    }
}

// A bad rate must fail with a plain runtime_error, not with an ApplyError, whose text is meant for
// the user.
TEST(ClipSourceInfo, FrameRateThatIsNoNumberIsNoUserMessage) {
    Scene s;
    std::static_pointer_cast<FakeMediaPoolItem>(s.clip->media)->properties["FPS"] = "fast";
    try {
        get_clip_source_info(*s.timeline, 1);
        ADD_FAILURE() << "no failure";
    } catch (const ApplyError& e) {
        ADD_FAILURE() << "user message: " << e.what();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "clip property FPS is not a number: fast");
    }
}

// A missing clip and a missing source file have different messages. The track has two clips, so 2
// is the first index out of range, and the message repeats the index as it was given.
TEST(ResolveAdapter, UserMessagesForMissingClipAndSourceFile) {
    const std::string no_file = MSG_NO_SOURCE_FILE;
    const struct {
        const char* what;
        long long index;
        std::function<void(Scene&)> setup;
        std::string message;
    } rows[] = {
        {"index equal to the count", 2, nullptr, "La timeline no tiene un clip en la posicion 2"},
        {"index far beyond", 7, nullptr, "La timeline no tiene un clip en la posicion 7"},
        // A negative index must not count from the end of the track.
        {"negative index", -1, nullptr, "La timeline no tiene un clip en la posicion -1"},
        {"empty track", 0, [](Scene& s) { s.timeline->video1.clear(); },
         "La timeline no tiene un clip en la posicion 0"},
        {"empty file path", 1,
         [](Scene& s) {
             std::static_pointer_cast<FakeMediaPoolItem>(s.clip->media)->properties["File Path"] =
                 "";
         },
         no_file},
        {"no file path", 1,
         [](Scene& s) {
             std::static_pointer_cast<FakeMediaPoolItem>(s.clip->media)
                 ->properties.erase("File Path");
         },
         no_file},
        {"no properties", 1,
         [](Scene& s) {
             std::static_pointer_cast<FakeMediaPoolItem>(s.clip->media)->properties = nullptr;
         },
         no_file},
        {"no media pool item", 1, [](Scene& s) { s.clip->media = nullptr; }, no_file},
    };
    for (const auto& row : rows) {
        Scene s;
        // Rows about the index alone have no setup, and calling an empty std::function would
        // throw.
        if (row.setup) row.setup(s);
        EXPECT_EQ(apply_error_of([&] { get_clip_source_info(*s.timeline, row.index); }),
                  row.message)
            << row.what;
        // Only a missing clip is checked against the other two entry points; the missing-file rows
        // concern the source data alone.
        if (row.message != no_file) {
            EXPECT_EQ(apply_error_of([&] { get_clip_markers(*s.timeline, row.index); }),
                      row.message)
                << row.what;
            EXPECT_EQ(apply_error_of([&] { s.finish({}, row.index); }), row.message) << row.what;
            // Nothing was imported, so finishing checks the index before it touches the media
            // pool.
            EXPECT_TRUE(s.project.pool->imported.empty()) << row.what;
        }
    }
}

// Markers that lie inside the clip are shifted to count from its first frame, then each colour is
// paired in frame order: first with second, third with fourth. The clip's range is half open: 60
// becomes 0, 109 becomes 49, and 110 is already outside. A marker left without a partner gives no
// range, and "blue" does not match "Blue".
TEST(ClipMarkers, PairsBlueAndRedMarkersInsideTheClip) {
    // "Clip" covers timeline frames 60 to 109; marker frames count from the timeline's start.
    const struct {
        const char* what;
        std::map<long long, std::string> markers;
        std::vector<FrameRange> slow, fast;
    } rows[] = {
        {"no markers", {}, {}, {}},
        {"three Blue markers: the third is ignored",
         {{70, "Blue"}, {80, "Blue"}, {90, "Blue"}},
         {{10, 20}},
         {}},
        {"first frame counts as 0, the frame just past the end is left out",
         {{60, "Blue"}, {109, "Blue"}, {110, "Blue"}, {111, "Blue"}},
         {{0, 49}},
         {}},
        {"the frame just before the clip is left out",
         {{59, "Red"}, {60, "Red"}, {65, "Red"}},
         {},
         {{0, 5}}},
        {"colours pair separately, in frame order",
         {{60, "Blue"}, {62, "Red"}, {70, "Blue"}, {75, "Red"}, {80, "Blue"}, {90, "Blue"}},
         {{0, 10}, {20, 30}},
         {{2, 15}}},
        {"other colours are ignored",
         {{61, "Red"}, {63, "Green"}, {64, "Yellow"}, {66, "Red"}, {67, "blue"}},
         {},
         {{1, 6}}},
        {"markers of the clip before are not this clip's",
         {{0, "Blue"}, {10, "Blue"}, {61, "Blue"}},
         {},
         {}},
    };
    for (const auto& row : rows) {
        Scene s;
        // The map is sorted by frame, so the order in which a row lists its markers has no effect.
        s.timeline->markers = row.markers;
        const ClipMarkers markers = get_clip_markers(*s.timeline, 1);
        EXPECT_EQ(markers.slow_ranges, row.slow) << row.what;
        EXPECT_EQ(markers.fast_ranges, row.fast) << row.what;
    }
}

TEST(ClipMarkers, RecordTextIsARampJobsMarkerRanges) {
    Scene s;
    // With "Clip" starting at 60, Blue 60 and 70 become 0 and 10, and Red 75 and 80 become 15 and
    // 20. None of them falls within "Intro", frames 0 to 59, which therefore has no ranges.
    s.timeline->markers = {{60, "Blue"}, {70, "Blue"}, {75, "Red"}, {80, "Red"}};
    EXPECT_EQ(to_json_line(to_json(get_clip_markers(*s.timeline, 1))),
              R"({"slow_ranges": [[0, 10]], "fast_ranges": [[15, 20]]})");
    // The first clip starts at the timeline's start frame: its offset is 0.
    EXPECT_EQ(get_clip_markers(*s.timeline, 0).slow_ranges, (std::vector<FrameRange>{}));
}

// The plain name is used if it is free; otherwise the lowest free number from 2 is added. Gaps are
// filled: with the plain name, 2 and 4 taken, the answer is 3. A taken "2" alone does not matter
// while the plain name is free.
TEST(UniqueTimelineName, NumbersFromTwoUntilFree) {
    const struct {
        std::vector<std::string> existing;
        std::string expected;
    } rows[] = {
        {{}, "Clip - Brindo"},
        {{"Clip - Brindo"}, "Clip - Brindo 2"},
        {{"Clip - Brindo", "Clip - Brindo 2"}, "Clip - Brindo 3"},
        {{"Clip - Brindo 2", "Clip - Brindo", "Clip - Brindo 4"}, "Clip - Brindo 3"},
        {{"Clip - Brindo 2"}, "Clip - Brindo"},
    };
    for (const auto& row : rows) {
        FakeProject project;
        for (const auto& name : row.existing)
            project.add_timeline(name);
        EXPECT_EQ(_unique_timeline_name(project, "Clip - Brindo"), row.expected);
    }
}

// The plain successful run: one import, one timeline, one append, no waits, and no change to the
// timeline the clip came from.
TEST(FinishApply, BuildsANewCurrentTimelineHoldingOnlyTheRenderedFile) {
    Scene s;
    s.timeline->markers = {{60, "Blue"}};
    const auto result = s.finish();

    ASSERT_EQ(s.project.timelines.size(), 2u);
    FakeTimeline& created = s.new_timeline();
    // The returned pointer must be the very timeline that the project lists, not another object
    // with the same name.
    EXPECT_EQ(result.get(), &created);
    EXPECT_EQ(created.name, "Clip - Brindo");
    EXPECT_EQ(s.project.pool->imported, (std::vector<std::string>{"/renders/vimbal_x.mp4"}));
    // The new timeline is current before the append, which always goes to the current one.
    EXPECT_EQ(s.project.log,
              (std::vector<std::string>{"ImportMedia", "CreateEmptyTimeline Clip - Brindo",
                                        "SetCurrentTimeline Clip - Brindo", "AppendToTimeline"}));
    ASSERT_EQ(s.project.pool->appended.size(), 1u);
    const ResolveClipInfo& info = s.project.pool->appended[0];
    EXPECT_EQ(info.start_frame, 0);
    EXPECT_EQ(info.end_frame, 89);  // "Frames" 90
    ASSERT_EQ(created.video1.size(), 1u);
    // The item on the timeline uses the media that the import returned, not the original clip's.
    EXPECT_EQ(created.video1[0]->media, info.media_pool_item);
    // The Blue marker set above belongs to the user's timeline and must not be carried over.
    EXPECT_TRUE(created.added.empty());  // no ramps, no fast segments, no hyperlapse
    EXPECT_TRUE(s.sleeps.empty());

    // The user's timeline is only read.
    EXPECT_EQ(s.timeline->video1.size(), 2u);
    EXPECT_TRUE(s.timeline->added.empty());
    EXPECT_EQ(s.timeline->markers.size(), 1u);
}

// Without a given name the base is the clip's name plus " - Brindo". Both kinds of name go through
// the same numbering, so a name typed by the user can also end up with a number.
TEST(FinishApply, TimelineNameGivenOrFromTheClipAlwaysMadeUnique) {
    const struct {
        std::optional<std::string> given;
        std::vector<std::string> existing;
        std::string expected;
    } rows[] = {
        {std::nullopt, {"Clip - Brindo"}, "Clip - Brindo 2"},
        {std::nullopt, {"Clip - Brindo", "Clip - Brindo 2"}, "Clip - Brindo 3"},
        {"Final cut", {}, "Final cut"},
        {"Final cut", {"Final cut"}, "Final cut 2"},
        {"Timeline 1", {}, "Timeline 1 2"},  // the user's own timeline's name is taken too
    };
    for (const auto& row : rows) {
        Scene s;
        for (const auto& name : row.existing)
            s.project.add_timeline(name);
        FinishOptions options;
        options.timeline_name = row.given;
        s.finish(options);
        EXPECT_EQ(s.new_timeline().name, row.expected);
        // Checked separately because creating a timeline does not make it current.
        EXPECT_EQ(s.project.current->name, row.expected);
    }
}

// Creation and append each get up to four attempts, with 0.5 s between two attempts and none after
// the last. They are counted apart: with 2 and 2 failures there are three calls of each and four
// waits, and creation using up its three retries leaves the append its own three.
TEST(FinishApply, RetriesCreateAndAppendWaitingBetweenAttempts) {
    const std::string rejected =
        "Resolve rechazo el clip 'vimbal_x.mp4' al armar la timeline nueva";
    const struct {
        int create_failures, append_failures;
        std::vector<double> sleeps;
        std::string error;  // empty: succeeds
        int create_calls, append_calls;
    } rows[] = {
        {0, 0, {}, "", 1, 1},
        {1, 0, {0.5}, "", 2, 1},
        {3, 0, {0.5, 0.5, 0.5}, "", 4, 1},
        {4, 0, {0.5, 0.5, 0.5}, MSG_CREATE_TIMELINE_FAILED, 4, 0},
        {0, 3, {0.5, 0.5, 0.5}, "", 1, 4},
        {0, 4, {0.5, 0.5, 0.5}, rejected, 1, 4},
        {2, 2, {0.5, 0.5, 0.5, 0.5}, "", 3, 3},
        {3, 4, {0.5, 0.5, 0.5, 0.5, 0.5, 0.5}, rejected, 4, 4},
    };
    for (const auto& row : rows) {
        Scene s;
        // The fake fails this many calls and then succeeds, so 3 still passes on the fourth
        // attempt and 4 does not.
        s.project.pool->create_failures = row.create_failures;
        s.project.pool->append_failures = row.append_failures;
        EXPECT_EQ(apply_error_of([&] { s.finish(); }),
                  row.error.empty() ? "(no ApplyError)" : row.error);
        EXPECT_EQ(s.sleeps, row.sleeps);
        EXPECT_EQ(s.project.pool->create_calls, row.create_calls);
        // Each attempt passes one clip, so this size counts attempts. It is 0 when creation fails
        // for good, as the append is then not reached.
        EXPECT_EQ(static_cast<int>(s.project.pool->appended.size()), row.append_calls);
        if (row.error == rejected) {
            // Nothing is undone: the new timeline stays, empty and current.
            EXPECT_EQ(s.project.timelines.size(), 2u);
            EXPECT_EQ(s.project.current, s.project.timelines.back());
            EXPECT_TRUE(s.new_timeline().video1.empty());
        }
    }
}

// The import comes first so that its failure leaves no empty timeline behind: the project still
// has only the user's own.
TEST(FinishApply, ImportThatGivesNothingFailsBeforeAnyTimelineIsMade) {
    Scene s;
    s.project.pool->import_fails = true;
    EXPECT_EQ(apply_error_of([&] { s.finish(); }),
              "Resolve no pudo importar el video generado al Media Pool");
    EXPECT_EQ(s.project.pool->create_calls, 0);
    EXPECT_EQ(s.project.timelines.size(), 1u);
}

TEST(FinishApply, RejectedClipNamedByTheLastComponentOfItsPath) {
    Scene s;
    // Four failures use up all the append attempts, which is what brings out the message.
    s.project.pool->append_failures = 4;
    EXPECT_EQ(apply_error_of([&] {
                  finish_apply_with_rendered_file(
                      s.project, *s.timeline, 1,
                      "/home/ana/Videos/Talvora Brindo/vimbal_Toma 1.mp4", {}, s.sleep);
              }),
              "Resolve rechazo el clip 'vimbal_Toma 1.mp4' al armar la timeline nueva");
}

// A span gives two markers, at its start and at its end, with frame = seconds × timeline rate. At
// 30 fps, 1.0 and 2.5 s become 30 and 75, and 3.0 and 4.0 s become 90 and 120. Ramps are Blue and
// fast segments Red, and each list numbers its spans from 1.
TEST(FinishApply, MarksTheRampsOnTheNewTimelineOnly) {
    Scene s;
    FinishOptions options;
    options.ramps = {{1.0, 2.5}};
    options.fast_segments = {{3.0, 4.0}};
    s.finish(options);
    EXPECT_EQ(s.new_timeline().added,
              (std::vector<AddedMarker>{
                  {30, "Blue", "Brindo 1: camara lenta (inicio)", "1.0s - 2.5s", 1, ""},
                  {75, "Blue", "Brindo 1: camara lenta (fin)", "1.0s - 2.5s", 1, ""},
                  {90, "Red", "Brindo 1: camara rapida (inicio)", "3.0s - 4.0s", 1, ""},
                  {120, "Red", "Brindo 1: camara rapida (fin)", "3.0s - 4.0s", 1, ""},
              }));
    EXPECT_TRUE(s.timeline->added.empty());
}

// The defaults describe an item at the very start of a 30 fps timeline with nothing to mark, so a
// row names only what differs from that.
struct MarkerRow {
    const char* what;
    std::vector<SecondsSpan> ramps = {};
    bool hyperlapse = false;
    std::vector<SecondsSpan> fast = {};
    bool ramps_are_fast = false;
    Json frame_rate = "30";
    long long item_start = TIMELINE_START;
    std::set<long long> refused = {};
    std::vector<AddedMarker> expected = {};
};

// Markers are written ramps first, then fast segments, start before end, and a frame already used
// pushes the marker to the next free one. For example 1.0 and 1.01 s at 30 fps are 30 and 30.3,
// both frame 30, so the end goes to 31. The expected lists are in order of writing, not of frame,
// so a later entry may have a lower number.
TEST(RampMarkers, FramesNamesNotesAndCollisions) {
    const std::string slow = "Brindo 1: camara lenta";
    // The note keeps the span's own seconds even where its marker was moved, so the two need not
    // agree to the frame. An item 100 frames into the timeline at 23.976 fps puts 1.0 s at
    // 123.976, marked at 124, and 2.0 s at 147.952, marked at 148.
    const MarkerRow rows[] = {
        {.what = "nothing to mark", .expected = {}},
        {.what = "hyperlapse: one marker whatever spans are passed",
         .ramps = {{1.0, 2.0}},
         .hyperlapse = true,
         .fast = {{3.0, 4.0}},
         .item_start = TIMELINE_START + 12,
         .expected = {{12, "Red", "Brindo: camara rapida", "Todo el clip acelerado", 1, ""}}},
        {.what = "fast-burst ramps are Red and fast segments count from 1 again",
         .ramps = {{0.0, 1.0}, {2.0, 3.0}},
         .fast = {{4.0, 5.0}},
         .ramps_are_fast = true,
         .expected = {{0, "Red", "Brindo 1: camara rapida (inicio)", "0.0s - 1.0s", 1, ""},
                      {30, "Red", "Brindo 1: camara rapida (fin)", "0.0s - 1.0s", 1, ""},
                      {60, "Red", "Brindo 2: camara rapida (inicio)", "2.0s - 3.0s", 1, ""},
                      {90, "Red", "Brindo 2: camara rapida (fin)", "2.0s - 3.0s", 1, ""},
                      {120, "Red", "Brindo 1: camara rapida (inicio)", "4.0s - 5.0s", 1, ""},
                      {150, "Red", "Brindo 1: camara rapida (fin)", "4.0s - 5.0s", 1, ""}}},
        {.what = "a ramp starting where the previous one ends moves one frame later",
         .ramps = {{1.0, 2.0}, {2.0, 3.0}},
         .expected = {{30, "Blue", slow + " (inicio)", "1.0s - 2.0s", 1, ""},
                      {60, "Blue", slow + " (fin)", "1.0s - 2.0s", 1, ""},
                      {61, "Blue", "Brindo 2: camara lenta (inicio)", "2.0s - 3.0s", 1, ""},
                      {90, "Blue", "Brindo 2: camara lenta (fin)", "2.0s - 3.0s", 1, ""}}},
        {.what = "start and end on one frame: the end goes to the next frame",
         .ramps = {{1.0, 1.01}},
         .expected = {{30, "Blue", slow + " (inicio)", "1.0s - 1.0s", 1, ""},
                      {31, "Blue", slow + " (fin)", "1.0s - 1.0s", 1, ""}}},
        {.what = "a fast segment over a ramp's frames steps past every used one",
         .ramps = {{1.0, 1.0}},
         .fast = {{1.0, 1.0}},
         .expected = {{30, "Blue", slow + " (inicio)", "1.0s - 1.0s", 1, ""},
                      {31, "Blue", slow + " (fin)", "1.0s - 1.0s", 1, ""},
                      {32, "Red", "Brindo 1: camara rapida (inicio)", "1.0s - 1.0s", 1, ""},
                      {33, "Red", "Brindo 1: camara rapida (fin)", "1.0s - 1.0s", 1, ""}}},
        {.what = "a frame Resolve refused still counts as used",
         .ramps = {{1.0, 2.0}, {1.0, 3.0}},
         .refused = {30},
         .expected = {{30, "Blue", slow + " (inicio)", "1.0s - 2.0s", 1, ""},
                      {60, "Blue", slow + " (fin)", "1.0s - 2.0s", 1, ""},
                      {31, "Blue", "Brindo 2: camara lenta (inicio)", "1.0s - 3.0s", 1, ""},
                      {90, "Blue", "Brindo 2: camara lenta (fin)", "1.0s - 3.0s", 1, ""}}},
        // 0.0625 × 24 = 1.5 and 0.1875 × 24 = 4.5 exactly: halves go to the even frame.
        // Notes: 0.0625 → 0.1 (not a tie), 0.25 and 0.75 are exact ties → 0.2 and 0.8;
        // 0.35 is 0.34999... in binary → 0.3.
        {.what = "half frames to even, one-decimal notes with exact ties to even",
         .ramps = {{0.0625, 0.1875}, {0.25, 0.75}},
         .fast = {{0.35, 2.05}},
         .frame_rate = "24",
         .expected = {{2, "Blue", slow + " (inicio)", "0.1s - 0.2s", 1, ""},
                      {4, "Blue", slow + " (fin)", "0.1s - 0.2s", 1, ""},
                      {6, "Blue", "Brindo 2: camara lenta (inicio)", "0.2s - 0.8s", 1, ""},
                      {18, "Blue", "Brindo 2: camara lenta (fin)", "0.2s - 0.8s", 1, ""},
                      {8, "Red", "Brindo 1: camara rapida (inicio)", "0.3s - 2.0s", 1, ""},
                      {49, "Red", "Brindo 1: camara rapida (fin)", "0.3s - 2.0s", 1, ""}}},
        {.what = "item offset from the timeline start, fractional frame rate as text",
         .ramps = {{1.0, 2.0}},
         .frame_rate = "23.976",
         .item_start = TIMELINE_START + 100,
         .expected = {{124, "Blue", slow + " (inicio)", "1.0s - 2.0s", 1, ""},
                      {148, "Blue", slow + " (fin)", "1.0s - 2.0s", 1, ""}}},
        {.what = "frame rate as a number",
         .ramps = {{1.0, 2.0}},
         .frame_rate = 25,
         .expected = {{25, "Blue", slow + " (inicio)", "1.0s - 2.0s", 1, ""},
                      {50, "Blue", slow + " (fin)", "1.0s - 2.0s", 1, ""}}},
    };
    for (const MarkerRow& row : rows) {
        // Called on a bare timeline and item, without a project: the marker code needs only the
        // rate, the timeline's start and the item's start from them.
        FakeTimeline timeline("Clip - Brindo");
        timeline.frame_rate = row.frame_rate;
        // Refused frames are still recorded as attempts. With 30 refused, the second ramp starting
        // at 1.0 s goes to 31 and does not try 30 again.
        timeline.refused_marker_frames = row.refused;
        FakeTimelineItem item;
        item.start = row.item_start;
        // Longer than the last marker in the table, frame 150, so each expected marker lies within
        // the item.
        item.duration = 300;
        _add_ramp_markers(timeline, item, row.ramps, row.hyperlapse, row.fast, row.ramps_are_fast);
        EXPECT_EQ(timeline.added, row.expected) << row.what;
    }
}

// The job is a lambda that keeps its parameters and returns a fixed result, so the test sees both
// what is handed to the job and what is made of its answer. Ramps and fast segments in that answer
// are not turned into markers here, unlike when they are passed in FinishOptions.
TEST(ApplyVimbal, RunsTheJobOnTheClipAndBuildsAnUnmarkedTimeline) {
    Scene s;
    std::optional<RampJobParams> seen;
    const RampJobFn job = [&](const RampJobParams& params) {
        seen = params;
        // render_path is what gets imported. The fast segments are given so that the output and
        // marker checks below can show that they are neither printed nor marked.
        return Json{
            {"render_path", "/renders/vimbal_clip_1.mp4"},
            {"ramps", Json::array({Json{{"start_seconds", 1.0}, {"end_seconds", 2.5}}})},
            {"ramps_are_fast", false},
            {"fast_segments", Json::array({Json{{"start_seconds", 3.0}, {"end_seconds", 4.0}}})}};
    };
    ::testing::internal::CaptureStdout();
    // In order: clip index 1, slow intensity 70, smoothness 40, contrast on, and the name for the
    // new timeline.
    const auto result =
        apply_vimbal_to_clip(s.project, *s.timeline, 1, 70, 40, true, "Mi rampa", job, s.sleep);
    // The whole output is compared, so the ramps make up the only line printed.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Brindo encontradas: [{\"start_seconds\": 1.0, \"end_seconds\": 2.5}]\n");

    // An assertion rather than an expectation, because the lines below dereference the optional,
    // which is empty if the job was never called.
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->clip_file_path, "/media/clip.mov");
    // The source range of the clip in its file, 100 to 150, and not its place on the timeline, 60
    // to 109.
    EXPECT_EQ(seen->source_start_frame, 100);
    EXPECT_EQ(seen->source_end_frame, 150);
    EXPECT_EQ(seen->source_fps, 23.976);
    EXPECT_EQ(seen->slow_intensity.get<double>(), 70);
    EXPECT_EQ(seen->smoothness, 40);
    EXPECT_TRUE(seen->contrast);
    // Everything else keeps the job's defaults: AUTO, no Turbo, no manual or marker ranges.
    EXPECT_EQ(seen->mode, "AUTO");
    EXPECT_FALSE(seen->turbo);
    EXPECT_FALSE(seen->alternate_rhythm);
    EXPECT_TRUE(seen->fast_intensity.is_null());
    EXPECT_TRUE(seen->custom_name.is_null());
    // One check for three optionals: it fails as soon as one of them holds a value.
    EXPECT_FALSE(seen->manual_start_pct || seen->marker_slow_ranges || seen->marker_fast_ranges);

    EXPECT_EQ(s.project.pool->imported, (std::vector<std::string>{"/renders/vimbal_clip_1.mp4"}));
    EXPECT_EQ(result.get(), &s.new_timeline());
    // The given name is free in this project, so it is used without a number.
    EXPECT_EQ(s.new_timeline().name, "Mi rampa");
    EXPECT_TRUE(s.new_timeline().added.empty());
}

// A failing job ends the run before anything is printed, imported or created, and its message
// reaches the caller word for word.
TEST(ApplyVimbal, JobErrorsPassThroughUnchanged) {
    Scene s;
    // The return type has to be written out: the body only throws, so it would otherwise be
    // deduced as void and not fit RampJobFn.
    const RampJobFn job = [](const RampJobParams&) -> Json {
        throw ApplyError("No se encontro ningun momento de accion destacado en este clip");
    };
    ::testing::internal::CaptureStdout();
    // The error is turned into text inside the call, so control comes back here and the output
    // capture is ended below.
    EXPECT_EQ(apply_error_of([&] {
                  apply_vimbal_to_clip(s.project, *s.timeline, 1, 70, 40, false, std::nullopt, job,
                                       s.sleep);
              }),
              "No se encontro ningun momento de accion destacado en este clip");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(s.project.pool->imported.empty());
    EXPECT_EQ(s.project.timelines.size(), 1u);
}

}  // namespace
}  // namespace brindo
