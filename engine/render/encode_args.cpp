#include "engine/render/encode_args.hpp"

#include <algorithm>
#include <stdexcept>

#include "engine/base/json_text.hpp"

namespace brindo {

std::vector<std::string> x264_args(const char* crf) {
    return {"-c:v", "libx264", "-preset", "fast", "-crf", crf, "-pix_fmt", "yuv420p"};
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
