#include "engine/render/encode_args.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brindo {
namespace {

TEST(EncodeArgs, SharedX264SettingsStayAsTheCommandsGiveThem) {
    EXPECT_EQ(x264_args(), (std::vector<std::string>{"-c:v", "libx264", "-preset", "fast", "-crf",
                                                     "16", "-pix_fmt", "yuv420p"}));
}

TEST(EncodeArgs, PipeThreadsFollowPictureAreaAndCores) {
    struct Row {
        int width, height;
        unsigned cores;
        PipeThreads expected;
    };
    const Row rows[] = {
        // Up to 1080p on 16 cores both children keep their own choices.
        {320, 240, 1, {}},
        {1280, 720, 15, {}},
        {1920, 1080, 15, {}},
        {1920, 1080, 16, {}},
        // On twice as many, x264's own count would pass its budget: it looks 10 frames ahead
        // and takes what then fits.
        {1920, 1080, 32, {.decoder = 0, .encoder = 35, .lookahead = 10}},
        {2560, 1440, 15, {.decoder = 14, .encoder = 17, .lookahead = 10}},
        {3840, 2160, 15, {.decoder = 4, .encoder = 4, .lookahead = 10}},
        {3840, 2160, 4, {.decoder = 4, .encoder = 4, .lookahead = 10}},
        // Past any budget: one thread each, never none.
        {7680, 4320, 15, {.decoder = 1, .encoder = 1, .lookahead = 10}},
        // On one core the children's own counts are small enough; the lookahead is not.
        {3840, 2160, 1, {.decoder = 0, .encoder = 0, .lookahead = 10}},
    };
    for (const Row& r : rows) {
        const PipeThreads got = pipe_threads(static_cast<long long>(r.width) * r.height, r.cores);
        EXPECT_EQ(got, r.expected)
            << r.width << "x" << r.height << " on " << r.cores << " cores: " << got.decoder << " "
            << got.encoder << " " << got.lookahead;
    }
}

TEST(EncodeArgs, EncoderThreadArgsOnlyWhereSet) {
    EXPECT_EQ(encoder_thread_args({}), std::vector<std::string>{});
    EXPECT_EQ(encoder_thread_args({.decoder = 2}), std::vector<std::string>{});
    EXPECT_EQ(encoder_thread_args({.decoder = 2, .encoder = 2, .lookahead = 10}),
              (std::vector<std::string>{"-threads", "2", "-x264-params", "rc-lookahead=10"}));
    EXPECT_EQ(encoder_thread_args({.lookahead = 10}),
              (std::vector<std::string>{"-x264-params", "rc-lookahead=10"}));
}

}  // namespace
}  // namespace brindo
