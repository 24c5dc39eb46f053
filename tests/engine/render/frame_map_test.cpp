/*
 * Checks which source moment each output frame shows, and how that list shrinks to a few keys
 * joined by straight lines. The tests build rendered pieces by hand, ask for one source time per
 * output frame, and then read the keys back at every frame to compare them with the full list.
 * Source times are in seconds, so the tests multiply or divide by the frame rate to speak in
 * frames. Ramp tests first take the output length from the time map, because the frame count of a
 * ramp piece has to agree with it.
 */
#include "engine/render/frame_map.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/render/region_render.hpp"
#include "engine/render/speed_curves.hpp"

namespace brindo {
namespace {

constexpr double FPS = 24.0;

// Leaves the ramp fields at their defaults; the ramp builder below starts from this and fills them
// in.
RenderedPiece plain(SegmentKind kind, long long start, long long end, long long frames,
                    double speed = 1.0) {
    return {.kind = kind,
            .start_frame = start,
            .end_frame = end,
            .output_frames = frames,
            .speed = speed};
}

// The four times are seconds from the piece's own first frame, not from the start of the source.
RenderedPiece ramp(long long start, long long end, long long frames, double t1, double t2,
                   double t3, double t4, double slow, const std::string& curve = "ease") {
    RenderedPiece piece = plain(SegmentKind::ramp, start, end, frames);
    piece.t1 = t1;
    piece.t2 = t2;
    piece.t3 = t3;
    piece.t4 = t4;
    piece.slow_speed = slow;
    piece.curve = curve;
    return piece;
}

// Source moments in frames at FPS, for rows that read as frame numbers.
std::vector<double> in_frames(const std::vector<double>& seconds) {
    std::vector<double> frames;
    for (const double s : seconds)
        frames.push_back(s * FPS);
    return frames;
}

// Output frame k is read at its middle, (k + 0.5) / output rate, then scaled by the speed and
// added to the piece's start. At 2x the first frame shows 0.5 * 2 = 1.0 and the next 1.5 * 2 =
// 3.0. Three frames from a two-frame piece would ask for 2.5 last, so the time is held at 1.5, the
// middle of the last source frame.
TEST(FrameMap, EveryOutputFrameStandsForTheMiddleOfItsTime) {
    struct Row {
        const char* what;
        std::vector<RenderedPiece> pieces;
        double output_fps;
        std::vector<double> expected;  // source frames
    };
    const Row rows[] = {
        {"normal piece", {plain(SegmentKind::normal, 10, 13, 3)}, FPS, {10.5, 11.5, 12.5}},
        {"fast piece at 2x",
         {plain(SegmentKind::fast, 0, 10, 5, 2.0)},
         FPS,
         {1.0, 3.0, 5.0, 7.0, 9.0}},
        {"each piece timed from its own first frame",
         {plain(SegmentKind::normal, 0, 2, 2), plain(SegmentKind::fast, 2, 6, 2, 2.0)},
         FPS,
         {0.5, 1.5, 3.0, 5.0}},
        {"a frame past the piece's source repeats its last frame",
         {plain(SegmentKind::normal, 0, 2, 3)},
         FPS,
         {0.5, 1.5, 1.5}},
        {"output at twice the rate",
         {plain(SegmentKind::normal, 0, 2, 4)},
         2 * FPS,
         {0.25, 0.75, 1.25, 1.75}},
        {"ramp held at half speed",
         {ramp(4, 8, 8, 0.0, 0.0, 4 / FPS, 4 / FPS, 0.5)},
         FPS,
         {4.25, 4.75, 5.25, 5.75, 6.25, 6.75, 7.25, 7.75}},
        {"nothing rendered", {plain(SegmentKind::normal, 0, 5, 0)}, FPS, {}},
    };
    for (const Row& row : rows) {
        const std::vector<double> got =
            in_frames(output_frame_sources(row.pieces, FPS, row.output_fps));
        // Stops the test on a wrong count, since the loop below indexes both lists by the same k.
        ASSERT_EQ(got.size(), row.expected.size()) << row.what;
        for (std::size_t k = 0; k < got.size(); ++k)
            EXPECT_NEAR(got[k], row.expected[k], 1e-4) << row.what << ", frame " << k;
    }
}

// A ramp's frames follow the time map its render reads, not the continuous speed function.
TEST(FrameMap, RampFramesFollowTheTimeMapAsWritten) {
    const double t1 = 0.5, t2 = 1.5, t3 = 2.5, t4 = 3.5, slow = 0.25;
    const SpeedFn speed = make_speed_fn(t1, t2, t3, t4, slow, 1.0, "easein");
    const double duration = 4.0;
    const auto [expr, output_seconds] = _build_timemap_expr(speed, duration);
    // The frame count is the map's own length rounded to whole frames, not a length worked out
    // from the speed curve.
    const auto frames = static_cast<long long>(std::nearbyint(output_seconds * FPS));
    const std::vector<double> got =
        output_frame_sources({ramp(24, 24 + 96, frames, t1, t2, t3, t4, slow, "easein")}, FPS, FPS);
    ASSERT_EQ(static_cast<long long>(got.size()), frames);
    // Before the ramp the picture plays at normal speed from the piece's first frame.
    EXPECT_NEAR(got[0] * FPS, 24.5, 1e-4);
    // Frame 5 has its middle 5.5 frames in, about 0.23 s, still before the ramp starts at 0.5 s,
    // so it shows 24 + 5.5 = 29.5.
    EXPECT_NEAR(got[5] * FPS, 29.5, 1e-4);
    for (std::size_t k = 1; k < got.size(); ++k)
        EXPECT_GE(got[k], got[k - 1]);
    EXPECT_LT(got.back() * FPS, 24 + 96);  // never past the region's last frame
}

// Inside a piece of constant speed the source times lie on a straight line, so its first and last
// frames are enough. Pieces of 48, 20 and 1 frames cover 0 to 47, 48 to 67 and 68, and one more
// key at 69 closes the map just after the last frame.
TEST(FrameMap, PlainPiecesNeedOnlyTheirEnds) {
    const std::vector<RenderedPiece> pieces = {plain(SegmentKind::normal, 0, 48, 48),
                                               plain(SegmentKind::fast, 48, 88, 20, 2.0),
                                               plain(SegmentKind::normal, 88, 89, 1)};
    const std::vector<double> sources = output_frame_sources(pieces, FPS, FPS);
    // The counts split the list into pieces, so no line is drawn across a change of speed. The
    // tolerance is a hundredth of a source frame.
    const std::vector<MapKey> keys = frame_map_keys(sources, {48, 20, 1}, 0.01 / FPS);
    std::vector<long long> at;
    for (const MapKey& key : keys)
        at.push_back(key.frame);
    EXPECT_EQ(at, (std::vector<long long>{0, 47, 48, 67, 68, 69}));
    // Frames 67 and 68 show source frames 87 and 88.5. The last piece has one frame and so no
    // slope of its own; carrying on by the same 1.5 gives 90.
    EXPECT_NEAR(keys.back().seconds, 90.0 / FPS, 1e-9);  // the last line continued
    for (std::size_t k = 0; k < sources.size(); ++k)
        EXPECT_NEAR(key_seconds_at(keys, static_cast<double>(k)), sources[k], 1e-9) << k;
}

// A 4-second ease ramp at a quarter of normal speed: a few dozen straight keys follow every
// frame of it within a tenth of a frame.
TEST(FrameMap, RampKeysFollowEveryFrame) {
    const double t1 = 0.0, t2 = 1.0, t3 = 3.0, t4 = 4.0, slow = 0.25;
    const SpeedFn speed = make_speed_fn(t1, t2, t3, t4, slow);
    const auto frames =
        static_cast<long long>(std::nearbyint(_build_timemap_expr(speed, 4.0).second * FPS));
    const std::vector<double> sources =
        output_frame_sources({ramp(0, 96, frames, t1, t2, t3, t4, slow)}, FPS, FPS);
    const double tolerance = 0.1 / FPS;
    const std::vector<MapKey> keys = frame_map_keys(sources, {frames}, tolerance);
    // The upper bound shows that keys are really saved. The lower one shows that the curved parts
    // are not flattened into a few long lines.
    EXPECT_LE(keys.size(), 40u);
    EXPECT_GE(keys.size(), 10u);
    for (std::size_t k = 0; k < sources.size(); ++k) {
        // The extra 1e-12 leaves room for rounding when a key sits right at the tolerance.
        EXPECT_NEAR(key_seconds_at(keys, static_cast<double>(k)), sources[k], tolerance + 1e-12)
            << k;
    }
}

}  // namespace
}  // namespace brindo
