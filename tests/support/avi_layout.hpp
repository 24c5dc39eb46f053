// AVI files laid out the way other muxers write them, made from files ffmpeg wrote.
#pragma once

#include <filesystem>

namespace brindo::testkit {

// Copies the AVI `in` (as ffmpeg's muxer writes it: a video stream "00dc", an audio stream
// "01wb" of one compressed audio frame per chunk, an "idx1" index) to `out` with the sound of
// its first `seconds` in one audio chunk, as VirtualDub-style muxers preload audio. The audio
// stream header then counts bytes (a constant bit rate), so reading the file in order still
// places every sound where it was; the index follows the new layout.
void preload_avi_audio(const std::filesystem::path& in, const std::filesystem::path& out,
                       double seconds);

}  // namespace brindo::testkit
