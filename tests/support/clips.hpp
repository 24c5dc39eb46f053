// Test media made at test time with ffmpeg's lavfi sources, and ffprobe readings of outputs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace brindo::testkit {

// A fresh folder under the system temporary folder, removed when the object goes away.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// Runs ffmpeg with "-y -v error" plus `args` (inputs, filters, options, output last); fails
// the calling test through an exception when ffmpeg fails.
void ffmpeg(const std::vector<std::string>& args);

// A 320x180 testsrc2 clip of `seconds` at `fps`, H.264, no audio.
std::filesystem::path make_test_clip(const std::filesystem::path& dir, double seconds, int fps = 30,
                                     const std::string& name = "clip.mp4");

struct StreamInfo {
    std::string codec_type;  // "video" / "audio"
    std::string codec_name;
    int width = 0;
    int height = 0;
    std::string avg_frame_rate;  // as ffprobe prints it, e.g. "30/1"
    long long frames = 0;        // counted by decoding
};

struct ProbeInfo {
    double duration = 0;  // format duration in seconds
    std::vector<StreamInfo> streams;
    const StreamInfo* video() const;
    bool has_audio() const;
};

ProbeInfo probe(const std::filesystem::path& file);

// Durations of the first video and the first audio stream, as ffprobe reads them; absent for
// a stream the file lacks.
struct StreamLengths {
    std::optional<double> video;
    std::optional<double> audio;
};
StreamLengths stream_lengths(const std::filesystem::path& file);

// A video filter that draws every frame's own number: the left half's grey level is the number
// modulo 16, the right half's the number divided by 16, in steps of 16 that survive any encoder.
inline constexpr const char* NUMBERED_FRAMES_FILTER =
    "format=yuv420p,geq=lum='if(lt(X,W/2),mod(N,16)*16+8,floor(N/16)*16+8)':cb=128:cr=128";

// The numbers NUMBERED_FRAMES_FILTER drew on every frame of the first video stream of `file`
// (`width` x `height`), in output order.
std::vector<int> drawn_frame_numbers(const std::filesystem::path& file, int width, int height);

// The sound of the first audio stream of `file`, decoded to mono samples at `sample_rate`.
std::vector<float> decoded_sound(const std::filesystem::path& file, int sample_rate);

// Seconds where a sound louder than `threshold` starts after at least `quiet_seconds` of
// quiet (or at the start).
std::vector<double> sound_onsets(const std::vector<float>& samples, int sample_rate,
                                 double threshold, double quiet_seconds);

// How many entries of `dir` have `part` in their name (0 when the folder is missing).
int names_containing(const std::filesystem::path& dir, const std::string& part);

}  // namespace brindo::testkit
