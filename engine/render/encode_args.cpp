#include "engine/render/encode_args.hpp"

#include "engine/base/json_text.hpp"

namespace brindo {

std::vector<std::string> filtered_encode_args(const std::string& input, double start,
                                              double duration, const std::string& filter,
                                              const char* crf, bool faststart,
                                              const std::string& output) {
    std::vector<std::string> args = {"ffmpeg",  "-y",
                                     "-ss",     format_seconds(start),
                                     "-t",      format_seconds(duration),
                                     "-i",      input,
                                     "-vf",     filter,
                                     "-an",     "-c:v",
                                     "libx264", "-preset",
                                     "fast",    "-crf",
                                     crf,       "-pix_fmt",
                                     "yuv420p"};
    if (faststart) args.insert(args.end(), {"-movflags", "+faststart"});
    args.push_back(output);
    return args;
}

}  // namespace brindo
