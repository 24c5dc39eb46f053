/*
 * Checks the limit on motion between frames above which in-between pictures are not made. One
 * table runs through both engines, with pairs of rows just at and just above each limit. The same
 * 20 pixels at 1920 wide is refused for minterpolate and allowed for frames, because only the
 * latter scales its limit with the width.
 */
#include "engine/render/motion_veto.hpp"

#include <gtest/gtest.h>

namespace brindo {
namespace {

TEST(MotionVeto, EachEngineHasItsOwnLimit) {
    struct Row {
        RenderEngine engine;
        double displacement_px;
        double frame_width;
        bool allowed;
    };
    constexpr auto frames = RenderEngine::frames;
    constexpr auto minterpolate = RenderEngine::minterpolate;
    // A width of zero makes the frames limit zero too, so a still picture passes and 0.01 px does
    // not. At 320 wide the limit is 32 px, at 1920 it is 192.
    const Row rows[] = {
        // minterpolate: 12 pixels whatever the size, the limit itself included.
        {minterpolate, 0.0, 0.0, true},
        {minterpolate, 12.0, 640.0, true},
        {minterpolate, 12.01, 640.0, false},
        {minterpolate, 12.0, 3840.0, true},
        {minterpolate, 12.01, 3840.0, false},
        {minterpolate, 20.0, 1920.0, false},
        // frames: a tenth of the width, the limit itself included.
        {frames, 0.0, 0.0, true},
        {frames, 0.01, 0.0, false},
        {frames, 32.0, 320.0, true},
        {frames, 32.01, 320.0, false},
        {frames, 20.0, 640.0, true},
        {frames, 128.0, 1280.0, true},
        {frames, 128.01, 1280.0, false},
        {frames, 20.0, 1920.0, true},
        {frames, 192.0, 1920.0, true},
        {frames, 192.01, 1920.0, false},
        {frames, 384.0, 3840.0, true},
        {frames, 384.01, 3840.0, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(motion_allows_interpolation(row.engine, row.displacement_px, row.frame_width),
                  row.allowed)
            << (row.engine == frames ? "frames " : "minterpolate ") << row.displacement_px
            << " px at " << row.frame_width;
    }
}

}  // namespace
}  // namespace brindo
