// The key frames a ramp's sound is stretched by, and the rubberband program's map text.
#include "engine/render/ramp_sound.hpp"
#include "engine/render/ramp_sound_internal.hpp"

#include <gtest/gtest.h>

namespace brindo {
namespace {

// Keys count from the region's start in both source and output time. They must rise strictly in
// both, since two keys at one moment would leave the stretch between them undefined.
TEST(RampSoundKeys, RiseAtEveryFrameAndEndWithThePicture) {
    const struct { double fps, slow; } rows[] = {{24.0, 0.25}, {30000.0 / 1001, 0.5}, {30.0, 1.0}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.fps);
        // Frames 30..90: down over 30..39, core to 81, up to 90.
        Ramp ramp{.t0 = 30 / row.fps,
                  .t1 = 30 / row.fps,
                  .t2 = 39 / row.fps,
                  .t3 = 81 / row.fps,
                  .t4 = 90 / row.fps,
                  .t5 = 90 / row.fps};
        // The last key has to land on this length exactly, or the sound would end before or after
        // the picture.
        const double length = 7.0;  // measured picture length, a little off the map's own
        const std::vector<SoundKey> keys =
            ramp_sound_keys(ramp, 30, 90, row.fps, row.slow, 1.0, length, row.fps);
        ASSERT_GT(keys.size(), 10u);
        EXPECT_EQ(keys.front(), (SoundKey{0.0, 0.0}));
        EXPECT_DOUBLE_EQ(keys.back().source, 60 / row.fps);
        EXPECT_DOUBLE_EQ(keys.back().output, length);
        for (std::size_t i = 1; i < keys.size(); ++i) {
            EXPECT_GT(keys[i].source, keys[i - 1].source);
            EXPECT_GT(keys[i].output, keys[i - 1].output);
        }
    }
}

// Times become sample numbers at 48000 Hz: 0.5 s is 24000 and 1.0 s is 48000. The key at 0.50001 s
// falls on sample 24000 again and is dropped, as are the repeated 0.5 and the opening zero.
TEST(RampSoundKeys, MapTextCountsWholeSamplesAndSkipsWhatDoesNotRise) {
    const std::vector<SoundKey> keys = {
        {0.0, 0.0}, {0.5, 1.0}, {0.5, 1.5}, {0.50001, 1.50001}, {1.0, 3.0}};
    EXPECT_EQ(timemap_text(keys, 48000), "24000 48000\n48000 144000\n");
    // The extra 0.5 s of output follows the slope of the last stretch, 1 s of source for 4 s of
    // output, so the source grows by 0.125.
    EXPECT_EQ(extend_keys({{0.0, 0.0}, {1.0, 4.0}}, 0.5).back(), (SoundKey{1.125, 4.5}));
    EXPECT_EQ(
        rubberband_args("m.txt", 2.5, "in.wav", "out.wav"),
        (std::vector<std::string>{"rubberband", "-2", "-q", "--no-transients", "--window-short",
                                  "--timemap", "m.txt", "-D", "2.500000", "in.wav", "out.wav"}));
}

}  // namespace
}  // namespace brindo
