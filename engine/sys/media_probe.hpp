// Where a media file's streams begin, read with the ffprobe program. Frame numbers count from
// a file's first video frame, but the encoder's input seek counts from the file's own start,
// which can lie earlier (an AVI whose first frame is stamped one frame in, an MP4 edit list,
// a video or audio track shifted against the other).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/sys/job_context.hpp"

namespace brindo {

struct StreamStarts {
    double file_start = 0;        // where the encoder's "-ss" counts from
    std::optional<double> video;  // timestamp of the first video frame; absent without one
    std::optional<double> audio;  // timestamp of the first audio frame; absent without audio
};

// The starts of the first video and the first audio stream of `path`. A file ffprobe cannot
// read (or no ffprobe at all) reads as a file without streams, so seeks stay as they were.
StreamStarts probe_stream_starts(JobContext& job, const std::string& path);

// A file's size and time of last change as text: what tells a file written anew from the one
// a kept answer was about. Nothing when the file cannot be looked at.
std::optional<std::string> file_version(const std::string& path);

// Seconds to add to a seek by frame time so that it lands on the frame of that number:
// how far the first video frame lies after the point the encoder's seek counts from.
double video_seek_offset(const StreamStarts& starts);

// The encoder's "-ss" seconds for a stretch whose first frame lies `start_seconds` after the
// file's first video frame, at `fps`. When that first frame is where the seek counts from,
// `start_seconds` as it is. Otherwise moved by the offset and then a quarter frame earlier:
// the encoder drops every frame stamped before the seek, and an offset that falls between
// the stream's time steps (or the four decimals the seek is written with) would otherwise
// land just after the wanted frame and drop it too. The frame before it lies three quarters
// of a frame further back and still goes.
double video_seek_seconds(double start_seconds, double fps, const StreamStarts& starts);

// Seeks closer than this to the start of a stream whose first frame lies after the point
// seeks count from are made on decoded frames instead of by the demuxer.
inline constexpr double DECODED_SEEK_SECONDS = 3.0;

// Whether a seek to `seek_seconds` (as video_seek_seconds gives it) must cut decoded frames
// by their timestamps, decoding from the file's start, instead of asking the demuxer. On a
// stream whose first frame is stamped after the file's start (an AVI with B-frames, whose
// first frame comes out one frame in; an AVI whose header starts the stream later), the
// demuxer's seek near the start finds no index entry and fails, and the encoder then goes on
// from wherever probing left the file, frames and sound ahead of the range. Decoding a few
// seconds costs little; files whose first frame is where seeks count from seek as always.
bool seek_needs_decoding(double seek_seconds, const StreamStarts& starts);

// Whether frames of a stream last unequal times: some gap between neighbouring timestamps
// (in any order) is half as long again as the typical gap, or half as short. Fewer than three
// timestamps never vary.
bool timestamps_vary(std::vector<double> timestamps);

// The pictures of one range of a video stream, as an encoder run with the same seek and
// duration reads them.
struct RangePictures {
    std::vector<double> times;    // presentation times from the range's start, sorted
    double longest_duration = 0;  // the longest time a picture's packet says it lasts
};

// The pictures of the first video stream from `start_seconds` (after its first frame) for
// `duration_seconds`. Empty packets hold no picture (an AVI marks a repeated frame with an
// empty chunk) and are left out. Absent when the file cannot be probed.
std::optional<RangePictures> range_pictures(JobContext& job, const std::string& path,
                                            double start_seconds, double duration_seconds);

// Whether the first video stream's frames from `start_seconds` (after its first frame) for
// `duration_seconds` last unequal times: variable-frame-rate material, which a constant-rate
// copy shows with repeated or dropped frames. False when the file cannot be probed. Packets
// are read by presentation time, or by decoding time when some have none (B-frames in an
// AVI carry no presentation time, and the ones that do skip the frames between them).
bool frame_durations_vary(JobContext& job, const std::string& path, double start_seconds,
                          double duration_seconds);

}  // namespace brindo
