/*
 * Follows the choice of slow and fast ranges from motion samples to the parsed reply of a fake
 * backend. A Grid supplies motion, frame numbers and cuts; build_candidate_pools turns them into
 * frame ranges, the payload helpers describe those in seconds and relative scores, and
 * select_ramps_with_ai sends them and maps the returned ids back to ranges. An id is a position in
 * a candidate list, so the order of a pool matters to the result. Tests that send a request keep a
 * ScopedBackendUrl for their FakeBackend alive during the call.
 */
#include "engine/selection/ai_ramp_selector.hpp"

#include <gtest/gtest.h>

#include "tests/support/fake_backend.hpp"
#include "tests/support/test_job.hpp"

namespace brindo {
namespace {
using namespace brindo::testkit;

const std::string CODE = "TURBO-1234";

// Holds one motion value per sample, the frame it belongs to, and whether it begins a new shot.
// The three vectors run in parallel, and make_grid gives them equal length.
struct Grid {
    std::vector<double> curve;
    std::vector<int> sample_indices;
    std::vector<bool> is_cut;
    double fps = 3.0;
};

// Samples lie three frames apart, so index i is frame 3 * (i + 1). A cut is the index of the first
// sample of a new shot: {4, 8} on twelve samples gives shots 0-3, 4-7 and 8-11. Cut indices must
// lie inside the curve.
Grid make_grid(std::vector<double> curve, std::vector<int> cuts, double fps) {
    Grid grid{std::move(curve), {}, {}, fps};
    // Loops over grid.curve because the parameter has already been moved from.
    for (std::size_t i = 0; i < grid.curve.size(); ++i) {
        grid.sample_indices.push_back(3 * static_cast<int>(i + 1));
        grid.is_cut.push_back(false);
    }
    for (int cut : cuts)
        grid.is_cut[cut] = true;
    return grid;
}

// One sample per second at frames 3, 6, ..., 36; three shots of four samples. Slow pool
// (9, 12) and (30, 33); fast pool (18, 24).
Grid small_grid() {
    return make_grid({1, 1, 6, 1, 5, 1, 1, 1, 1, 30, 1, 1}, {4, 8}, 3.0);
}

// 30 fps, one shot: twenty bursts of ten samples, 40 samples apart, on a still background,
// so both pools are full (20 slow candidates, 20 fast).
Grid busy_grid() {
    // The last burst covers samples 790 to 799, so a length of 830 leaves 30 still samples after
    // it.
    std::vector<double> curve(830, 1.0);
    for (int burst = 0; burst < 20; ++burst) {
        for (int k = 0; k < 10; ++k)
            curve[30 + 40 * burst + k] = 20.0;
    }
    return make_grid(curve, {}, 30.0);
}

// The defaults fit small_grid: 38 frames at 3 fps are 12.67 seconds. One intensity is an integer
// and the other a fraction, so the payload text shows that each keeps its own number form.
AiSelection select(const Grid& grid, bool alternate_rhythm, int max_peaks = 8,
                   long long total_frames = 38) {
    return select_ramps_with_ai(testkit::job(), CODE, grid.curve, grid.sample_indices, grid.is_cut,
                                grid.fps, total_frames, Json(70), Json(45.5), true,
                                alternate_rhythm, max_peaks, 6);
}

// Exact serialized text of the tool, including key order and the spaces after commas and colons.
// It is part of the expected request body and is also compared with TOOL_SCHEMA itself, so a
// change to the tool has to be repeated here.
const char* const TOOL_SCHEMA_TEXT =
    R"({"name": "select_ramps", "description": "Elegi los candidatos finales de camara lenta y, )"
    R"(si corresponde, de camara rapida, de las listas slow_candidates/fast_candidates del )"
    R"(mensaje del usuario.", "input_schema": {"type": "object", "properties": {)"
    R"("slow_ramp_ids": {"type": "array", "items": {"type": "integer"}, "description": )"
    R"("ids de slow_candidates elegidos para camara lenta"}, "fast_segment_ids": {"type": )"
    R"("array", "items": {"type": "integer"}, "description": "ids de fast_candidates elegidos )"
    R"(para camara rapida -- vacio si alternate_rhythm es false"}}, "required": )"
    R"(["slow_ramp_ids", "fast_segment_ids"]}})";

TEST(AiRampSelector, CandidatePools) {
    const Grid grid = small_grid();
    const auto [slow, fast] =
        build_candidate_pools(grid.curve, grid.sample_indices, grid.is_cut, grid.fps);
    // The 5 at frame 15 is the first sample after a cut and gives no slow candidate, although it
    // lies well above its shot's mean of 2.0.
    EXPECT_EQ(slow, (std::vector<FrameRange>{{9, 12}, {30, 33}}));
    EXPECT_EQ(fast, (std::vector<FrameRange>{{18, 24}}));

    const Grid busy = busy_grid();
    const auto [busy_slow, busy_fast] =
        build_candidate_pools(busy.curve, busy.sample_indices, busy.is_cut, busy.fps);
    EXPECT_EQ(busy_slow.size(), 20u);
    // The first burst starts at sample 30, which is frame 93; the range ends ten samples later at
    // frame 123, one second at 30 fps.
    EXPECT_EQ(busy_slow.front(), (FrameRange{93, 123}));
    EXPECT_EQ(busy_fast.size(), 20u);
}

TEST(AiRampSelector, ShotHelpers) {
    const Grid grid = small_grid();
    const auto shots = split_into_shots(grid.sample_indices, grid.is_cut);
    const auto spans = _shot_frame_ranges(shots, grid.sample_indices);
    EXPECT_EQ(spans, (std::vector<FrameRange>{{3, 12}, {15, 24}, {27, 36}}));

    // Both ends of a span belong to its shot. A frame outside every span, such as 13 between two
    // shots or 0 before the first, gets the last shot; with no spans at all the index is 0.
    const struct {
        long long frame;
        int shot;
    } rows[] = {{3, 0}, {12, 0}, {13, 2}, {15, 1}, {24, 1}, {36, 2}, {40, 2}, {0, 2}};
    for (const auto& row : rows) {
        EXPECT_EQ(_shot_index_for_frame(row.frame, spans), row.shot) << row.frame;
    }
    EXPECT_EQ(_shot_index_for_frame(5, {}), 0);

    // Both ends of the range count: frames 9 and 12 hold 6 and 1, mean 3.5. No sample lies at 10
    // or 11, which gives 0.0 instead of a division by zero. Frames 12 and 15 average 1 and 5
    // across a cut, since shots play no part here.
    EXPECT_DOUBLE_EQ(_mean_in_range(grid.curve, grid.sample_indices, {9, 12}), 3.5);
    EXPECT_DOUBLE_EQ(_mean_in_range(grid.curve, grid.sample_indices, {10, 11}), 0.0);
    EXPECT_DOUBLE_EQ(_mean_in_range(grid.curve, grid.sample_indices, {12, 15}), 3.0);
}

// A shot whose mean motion rounds to 0.000 scores its candidates 0.0, as does a range
// holding no sample.
TEST(AiRampSelector, ScoresAgainstTheRoundedShotMean) {
    // The first shot's mean of 0.0004 becomes 0.0 at three decimals. Dividing by the unrounded
    // mean would score its candidate 1.0 instead of the expected 0.0.
    const Grid grid = make_grid({0.0004, 0.0004, 0.0004, 4, 2, 2}, {3}, 3.0);
    const auto shots = split_into_shots(grid.sample_indices, grid.is_cut);
    const auto spans = _shot_frame_ranges(shots, grid.sample_indices);
    const Json summary = _shots_summary(shots, grid.sample_indices, grid.curve, grid.fps);
    EXPECT_EQ(to_json_line(summary),
              R"([{"start_seconds": 1.0, "end_seconds": 3.0, "mean_motion": 0.0}, )"
              R"({"start_seconds": 4.0, "end_seconds": 6.0, "mean_motion": 2.667}])");
    // Candidate 1 lies in the gap between the spans 3-9 and 12-18, so it is given the last shot.
    // Candidate 2 averages 4 and 2 to 3, and 3 / 2.667 rounds to 1.12.
    const Json items = _candidates_payload({{3, 6}, {10, 11}, {12, 15}}, spans, summary, grid.curve,
                                           grid.sample_indices, grid.fps);
    EXPECT_EQ(to_json_line(items),
              R"([{"id": 0, "shot_index": 0, "start_seconds": 1.0, "end_seconds": 2.0, )"
              R"("relative_score": 0.0}, {"id": 1, "shot_index": 1, "start_seconds": 3.33, )"
              R"("end_seconds": 3.67, "relative_score": 0.0}, {"id": 2, "shot_index": 1, )"
              R"("start_seconds": 4.0, "end_seconds": 5.0, "relative_score": 1.12}])");
}

TEST(AiRampSelector, RequestCarriesPayloadPromptAndTool) {
    FakeBackend backend(canned("tool_reply"));
    ScopedBackendUrl url(backend.base_url());
    const AiSelection selection = select(small_grid(), true);

    // A score is the mean motion of the range divided by that of its shot. Slow candidate 0
    // averages 6 and 1 to 3.5, and 3.5 / 2.25 = 1.56; candidate 1 gives 15.5 / 8.25 = 1.88; the
    // fast one gives 1.0 / 2.0 = 0.5. Seconds are frame / 3, so frame 9 is 3.0.
    const std::string payload =
        R"({"clip_duration_seconds": 12.67, "slow_intensity": 70, "fast_intensity": 45.5, )"
        R"("contrast": true, "alternate_rhythm": true, "max_slow_ramps": 8, )"
        R"("max_fast_segments": 6, "shots": [)"
        R"({"start_seconds": 1.0, "end_seconds": 4.0, "mean_motion": 2.25}, )"
        R"({"start_seconds": 5.0, "end_seconds": 8.0, "mean_motion": 2.0}, )"
        R"({"start_seconds": 9.0, "end_seconds": 12.0, "mean_motion": 8.25}], )"
        R"("slow_candidates": [{"id": 0, "shot_index": 0, "start_seconds": 3.0, )"
        R"("end_seconds": 4.0, "relative_score": 1.56}, {"id": 1, "shot_index": 2, )"
        R"("start_seconds": 10.0, "end_seconds": 11.0, "relative_score": 1.88}], )"
        R"("fast_candidates": [{"id": 0, "shot_index": 1, "start_seconds": 6.0, )"
        R"("end_seconds": 8.0, "relative_score": 0.5}]})";
    // The payload is JSON text carried as a string inside the JSON body, so it is quoted and
    // escaped once more here. Comparing whole text also pins down key order and spacing.
    const std::string expected_body =
        R"({"activation_code": "TURBO-1234", "model": "claude-sonnet-5", "max_tokens": 1024, )"
        R"("system": )" +
        to_json_line(Json(SYSTEM_PROMPT)) + R"(, "messages": [{"role": "user", "content": )" +
        to_json_line(Json(payload)) + R"(}], "tools": [)" + TOOL_SCHEMA_TEXT +
        R"(], "tool_choice": {"type": "tool", "name": "select_ramps"}})";
    const auto requests = backend.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].body == expected_body);  // holds the code: compared, not printed
    EXPECT_EQ(Json::parse(requests[0].body)["messages"][0]["content"], payload);
    EXPECT_EQ(to_json_line(TOOL_SCHEMA), TOOL_SCHEMA_TEXT);

    // Model ids [1, 0] and fast [0], sorted by start.
    EXPECT_EQ(selection.slow, (std::vector<FrameRange>{{9, 12}, {30, 33}}));
    EXPECT_EQ(selection.fast, (std::vector<FrameRange>{{18, 24}}));
    EXPECT_EQ(selection.credits_remaining, Json(41));
}

TEST(AiRampSelector, AlternateRhythmOffSendsNoFastCandidatesAndIgnoresFastIds) {
    FakeBackend backend(canned("tool_reply"));
    ScopedBackendUrl url(backend.base_url());
    const AiSelection selection = select(small_grid(), false);
    // Needs two parses: the body, then the message content, which is itself JSON text. The reply
    // is the one that yields a fast range in the previous test, so the empty fast list below is
    // due to the flag alone.
    const Json payload = Json::parse(
        Json::parse(backend.requests().at(0).body)["messages"][0]["content"].get<std::string>());
    EXPECT_EQ(payload["max_fast_segments"], 0);
    EXPECT_EQ(payload["fast_candidates"], Json::array());
    EXPECT_TRUE(selection.fast.empty());
    EXPECT_EQ(selection.slow.size(), 2u);
}

TEST(AiRampSelector, ClipDurationRoundsOnTheBinaryValue) {
    FakeBackend backend(canned("text_then_tool"));
    ScopedBackendUrl url(backend.base_url());
    // The duration comes from the total frame count, not from the samples, which end at frame 36:
    // 300 / 29.97 = 10.01001..., sent as 10.01.
    const Grid grid = make_grid({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {}, 29.97);
    select_ramps_with_ai(testkit::job(), CODE, grid.curve, grid.sample_indices, grid.is_cut,
                         grid.fps, 300, Json(50), Json(50), false, false);
    const std::string content =
        Json::parse(backend.requests().at(0).body)["messages"][0]["content"];
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(content.rfind(R"({"clip_duration_seconds": 10.01, )", 0), 0u) << content;
}

TEST(AiRampSelector, ChosenIdsFromTheReply) {
    const Grid small = small_grid();
    const Grid busy = busy_grid();
    const auto [busy_slow, busy_fast] =
        build_candidate_pools(busy.curve, busy.sample_indices, busy.is_cut, busy.fps);
    // Builds expected ranges from the real pool by id, so the rows check how ids are mapped and
    // not how the pool is made. Ids must be below the pool size of 20.
    const auto slow_at = [&](std::vector<int> ids) {
        std::vector<FrameRange> out;
        for (int id : ids)
            out.push_back(busy_slow[id]);
        return out;
    };
    // Repeats count towards the limit: in the ten_ids rows id 3 fills two of the eight places that
    // max_peaks allows. Without a usable slow id the earliest candidate is taken, whereas the fast
    // list may stay empty. Empty credits mean that the reply gave no balance, which is not the
    // same as 0.
    const struct {
        const char* name;
        const char* reply;
        const Grid& grid;
        bool alternate_rhythm;
        std::vector<FrameRange> slow;
        std::vector<FrameRange> fast;
        std::optional<Json> credits;
    } rows[] = {
        {"text block first", "text_then_tool", small, true, {{30, 33}}, {}, Json(7)},
        {"first matching tool use wins", "two_tool_uses", small, true, {{30, 33}}, {}, {}},
        {"unusable ids fall back to the earliest",
         "bad_ids",
         busy,
         true,
         slow_at({0}),
         {},
         Json(5)},
        {"first eight of ten, repeat kept, sorted",
         "ten_ids",
         busy,
         true,
         slow_at({0, 1, 3, 3, 5, 7, 8, 9}),
         {busy_fast[0], busy_fast[2]},
         {}},
        {"fast ids ignored without alternate rhythm",
         "ten_ids",
         busy,
         false,
         slow_at({0, 1, 3, 3, 5, 7, 8, 9}),
         {},
         {}},
    };
    // One server serves all rows and only its canned reply changes. The URL object is declared
    // after the server and is therefore destroyed before it.
    FakeBackend backend;
    ScopedBackendUrl url(backend.base_url());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        backend.reply_with(canned(row.reply));
        const AiSelection selection = select(row.grid, row.alternate_rhythm);
        EXPECT_EQ(selection.slow, row.slow);
        EXPECT_EQ(selection.fast, row.fast);
        EXPECT_EQ(selection.credits_remaining, row.credits);
    }
}

TEST(AiRampSelector, UnusableRepliesThrowBackendError) {
    // Null input is reported like a missing tool use, while input of another wrong type gets its
    // own message. The text of a failed exchange, as in detail_402, reaches the caller unchanged.
    const struct {
        const char* reply;
        std::string message;
    } rows[] = {
        {"no_tool_use", MSG_NO_TOOL_USE},
        {"null_input", MSG_NO_TOOL_USE},
        {"input_not_object", "La respuesta de select_ramps no es un objeto"},
        {"ids_not_array", "La lista slow_ramp_ids no es un arreglo"},
        {"detail_402", "Creditos insuficientes para este codigo"},
    };
    FakeBackend backend;
    ScopedBackendUrl url(backend.base_url());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.reply);
        backend.reply_with(canned(row.reply));
        try {
            select(small_grid(), true);
            // Records the failure without leaving the loop, so the remaining rows still run.
            ADD_FAILURE() << "no BackendError";
        } catch (const BackendError& e) {
            EXPECT_EQ(e.what(), row.message);
        }
    }
}

TEST(AiRampSelector, EmptySlowPoolSendsNothing) {
    // Runs only to show that nothing arrives: with no slow candidate the selection returns without
    // asking the model, so there is no credit balance to report either.
    FakeBackend backend;
    ScopedBackendUrl url(backend.base_url());
    // At 30 fps the window is ten samples; no shot is longer.
    const Grid grid = make_grid({1, 9, 1, 9, 1}, {}, 30.0);
    const AiSelection selection = select(grid, true);
    EXPECT_TRUE(selection.slow.empty());
    EXPECT_TRUE(selection.fast.empty());
    EXPECT_FALSE(selection.credits_remaining.has_value());
    EXPECT_TRUE(backend.requests().empty());
}

}  // namespace
}  // namespace brindo
