// Audio onset strength (spectral flux) laid on the motion sample grid, for footage whose
// moments follow the soundtrack rather than the picture.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/analysis/beats.hpp"
#include "engine/sys/job_context.hpp"

namespace brindo {

inline constexpr int AUDIO_SAMPLE_RATE = 22050;
inline constexpr int ONSET_FRAME_SIZE = 1024;
inline constexpr int ONSET_HOP_SIZE = 512;

// The file's audio as mono samples in [-1, 1) at `sample_rate`, decoded by the ffmpeg
// program. Absent when the file has no usable audio: ffmpeg fails (no audio stream, an
// unreadable file), prints nothing, or gives less than one second. Only a failure to start
// ffmpeg at all is an error (ProcessError).
std::optional<std::vector<float>> _extract_audio_samples(JobContext& job,
                                                         const std::string& video_path,
                                                         int sample_rate = AUDIO_SAMPLE_RATE);

// The onset curve of the file's audio, one value per sample of the motion grid, or absent
// when the file has no usable audio. The audio must start at the grid's frame 0.
std::optional<std::vector<double>> compute_audio_onset_curve(JobContext& job,
                                                             const std::string& video_path,
                                                             const std::vector<int>& sample_indices,
                                                             double fps);

// Writes the audio that plays with the frames from `start_seconds` for `duration_seconds` of
// `video_path` to `wav_path` as 16-bit PCM, its first sample playing with the range's first
// frame even when the file's streams begin at different times. The copy lasts the whole
// range: sound that begins late or ends early, and stretches the decoder drops as damaged,
// are silence. False when the file has no audio stream (or ffmpeg cannot read it); the WAV
// file is then not usable.
bool copy_range_audio(JobContext& job, const std::string& video_path, double start_seconds,
                      double duration_seconds, const std::string& wav_path);

// The onset curve of the audio that plays with the frames from `start_seconds` for
// `duration_seconds` of `video_path` (a trimmed clip's source range), or absent without audio.
std::optional<std::vector<double>> onset_curve_of_range(
    JobContext& job, const std::string& video_path, double start_seconds, double duration_seconds,
    const std::vector<int>& sample_indices, double fps);

// The onset envelopes of the audio that plays with the frames from `start_seconds` for
// `duration_seconds` of `video_path`, the whole spectrum's (the one onset curves are made of)
// and the low band's, timed for beat tracking; absent without usable audio.
std::optional<OnsetTrack> onset_track_of_range(JobContext& job, const std::string& video_path,
                                               double start_seconds, double duration_seconds);

// The onset curve on the motion grid from a track's whole-spectrum envelope: the same values
// compute_audio_onset_curve gives for the same audio.
std::vector<double> onset_curve_on_grid(const OnsetTrack& track,
                                        const std::vector<int>& sample_indices, double fps);

}  // namespace brindo
