#include "engine/render/encode_args.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "engine/base/json_text.hpp"

namespace brindo {
namespace {

// The children's own choices: libavcodec decodes on one frame thread more than the cores, at
// most 16; x264 encodes on half as many again as the cores, and preset fast looks 30 frames
// ahead.
constexpr int DECODER_MAX_AUTO_THREADS = 16;
constexpr int PRESET_LOOKAHEAD = 30;

// Peak memory of each child, fitted to what ffmpeg 5.1 and x264 held on 4K and 1080p clips
// with 1 to 22 threads: a fixed part, plus pictures (1.5 bytes a pixel) for the child itself,
// for each thread, and for each frame of x264's lookahead. Within 5% from 1080p to 4K.
struct ChildMemory {
    double fixed_bytes;
    double pictures;
    double pictures_per_thread;
    double pictures_per_lookahead;
};
constexpr ChildMemory DECODER_MEMORY = {
    .fixed_bytes = 60e6, .pictures = 5.5, .pictures_per_thread = 2.0, .pictures_per_lookahead = 0};
constexpr ChildMemory ENCODER_MEMORY = {.fixed_bytes = 125e6,
                                        .pictures = 20,
                                        .pictures_per_thread = 6.3,
                                        .pictures_per_lookahead = 1.9};

// 0.25 GB for the decoder and 0.95 GB for the encoder: at 4K that is four threads each, which
// encoded as fast as x264's own 22 on 15 cores, where two threads (what 0.8 GB would allow)
// took twice as long. 1080p fits both children's own choices on up to 16 cores.
constexpr double DECODER_BUDGET_BYTES = 250e6;
constexpr double ENCODER_BUDGET_BYTES = 950e6;
// Where x264's own choice does not fit, it looks this far ahead: on 4K footage 10 frames
// instead of 30 changed the picture by under 0.1 dB and the file by 1%, and 5 lost half a dB.
constexpr int SHORT_LOOKAHEAD = 10;

double child_bytes(const ChildMemory& m, double picture_bytes, int threads, int lookahead) {
    return m.fixed_bytes + picture_bytes * (m.pictures + m.pictures_per_thread * threads +
                                            m.pictures_per_lookahead * lookahead);
}

// The most threads, from 1 to `automatic`, whose memory fits `budget`.
int threads_within(const ChildMemory& m, double budget, double picture_bytes, int lookahead,
                   int automatic) {
    const double spare = (budget - child_bytes(m, picture_bytes, 0, lookahead)) / picture_bytes;
    return std::clamp(static_cast<int>(std::floor(spare / m.pictures_per_thread)), 1, automatic);
}

}  // namespace

std::vector<std::string> x264_args(const char* crf) {
    return {"-c:v", "libx264", "-preset", "fast", "-crf", crf, "-pix_fmt", "yuv420p"};
}

PipeThreads pipe_threads(long long picture_area, unsigned cores) {
    const int n = static_cast<int>(std::max(cores, 1u));
    const double picture_bytes = 1.5 * static_cast<double>(std::max(picture_area, 1LL));
    PipeThreads out;
    const int decoder_auto = std::min(n + 1, DECODER_MAX_AUTO_THREADS);
    if (child_bytes(DECODER_MEMORY, picture_bytes, decoder_auto, 0) > DECODER_BUDGET_BYTES) {
        out.decoder =
            threads_within(DECODER_MEMORY, DECODER_BUDGET_BYTES, picture_bytes, 0, decoder_auto);
    }
    const int encoder_auto = std::max(1, n * 3 / 2);
    if (child_bytes(ENCODER_MEMORY, picture_bytes, encoder_auto, PRESET_LOOKAHEAD) >
        ENCODER_BUDGET_BYTES) {
        out.lookahead = SHORT_LOOKAHEAD;
        out.encoder = threads_within(ENCODER_MEMORY, ENCODER_BUDGET_BYTES, picture_bytes,
                                     SHORT_LOOKAHEAD, encoder_auto);
        if (out.encoder == encoder_auto) out.encoder = 0;
    }
    return out;
}

std::vector<std::string> encoder_thread_args(const PipeThreads& threads) {
    std::vector<std::string> args;
    if (threads.encoder > 0) args.insert(args.end(), {"-threads", std::to_string(threads.encoder)});
    if (threads.lookahead > 0) {
        args.insert(args.end(),
                    {"-x264-params", "rc-lookahead=" + std::to_string(threads.lookahead)});
    }
    return args;
}

std::vector<std::string> filtered_encode_args(const std::string& input, double start,
                                              double duration, const std::string& filter,
                                              const char* crf, bool faststart,
                                              const std::string& output) {
    std::vector<std::string> args = {
        "ffmpeg", "-y",   "-ss", format_seconds(start), "-t", format_seconds(duration), "-i", input,
        "-vf",    filter, "-an"};
    const std::vector<std::string> x264 = x264_args(crf);
    args.insert(args.end(), x264.begin(), x264.end());
    if (faststart) args.insert(args.end(), {"-movflags", "+faststart"});
    args.push_back(output);
    return args;
}

std::vector<std::string> seek_by_decoding(const std::vector<std::string>& args) {
    const auto input = std::find(args.begin(), args.end(), "-i");
    const auto ss = std::find(args.begin(), input, "-ss");
    const auto t = std::find(args.begin(), input, "-t");
    if (input == args.end() || ss + 1 >= input || t + 1 >= input) {
        throw std::invalid_argument("encoder arguments without a seek before their input");
    }
    const std::string trim =
        "trim=start=" + *(ss + 1) + ":duration=" + *(t + 1) + ",setpts=PTS-STARTPTS";
    std::vector<std::string> out;
    bool filtered = false;
    for (auto it = args.begin(); it != args.end(); ++it) {
        if (it == ss || it == t) {
            ++it;  // the option's value goes with it
            continue;
        }
        if (it > input && *it == "-vf" && it + 1 != args.end()) {
            out.push_back(*it);
            out.push_back(trim + "," + *++it);
            filtered = true;
            continue;
        }
        out.push_back(*it);
        if (it == input + 1 && std::find(input, args.end(), "-vf") == args.end()) {
            out.insert(out.end(), {"-vf", trim});
            filtered = true;
        }
    }
    if (!filtered) throw std::invalid_argument("encoder arguments without an input file");
    return out;
}

}  // namespace brindo
