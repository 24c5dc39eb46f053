// brindo-interpolate IN OUT --factor N
//
// Re-times a whole clip to N times its frame rate with the frame-by-frame stage: every
// source frame is kept and N - 1 frames are synthesised between each pair. A developer's tool
// for measuring the synthesised frames against real ones.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "engine/render/retime.hpp"

namespace {

constexpr int EXIT_BAD_ARGUMENT = 2;
constexpr int EXIT_FAILED = 1;
constexpr const char* USAGE = "usage: brindo-interpolate IN OUT --factor N";

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 || std::string(argv[3]) != "--factor") {
        std::cerr << USAGE << std::endl;
        return EXIT_BAD_ARGUMENT;
    }
    char* end = nullptr;
    const long factor = std::strtol(argv[4], &end, 10);
    if (*argv[4] == '\0' || *end != '\0' || factor < 1) {
        std::cerr << "factor must be a whole number of at least 1: " << argv[4] << std::endl;
        return EXIT_BAD_ARGUMENT;
    }
    try {
        brindo::JobContext job(brindo::Json::object(), false);
        const brindo::RetimeStats stats =
            brindo::interpolate_clip(job, argv[1], argv[2], static_cast<int>(factor));
        std::cout << "frames=" << stats.frames_written << " source=" << stats.source_frames
                  << " synthesised=" << stats.frames_synthesised << " cuts=" << stats.cut_pairs
                  << " flow_s=" << stats.flow_seconds << " synthesis_s=" << stats.synthesis_seconds
                  << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << std::endl;
        return EXIT_FAILED;
    }
}
