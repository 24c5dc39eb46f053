// Where a media file's streams begin, read with the ffprobe program. Frame numbers count from
// a file's first video frame, but the encoder's input seek counts from the file's own start,
// which can lie earlier (an AVI whose first frame is stamped one frame in, an MP4 edit list,
// a video or audio track shifted against the other).
#pragma once

#include <optional>
#include <string>

namespace brindo {

struct StreamStarts {
    double file_start = 0;        // where the encoder's "-ss" counts from
    std::optional<double> video;  // timestamp of the first video frame; absent without one
    std::optional<double> audio;  // timestamp of the first audio frame; absent without audio
};

// The starts of the first video and the first audio stream of `path`. A file ffprobe cannot
// read (or no ffprobe at all) reads as a file without streams, so seeks stay as they were.
StreamStarts probe_stream_starts(const std::string& path);

// Seconds to add to a seek by frame time so that it lands on the frame of that number:
// how far the first video frame lies after the point the encoder's seek counts from.
double video_seek_offset(const StreamStarts& starts);

}  // namespace brindo
