#include "engine/analysis/onsets.hpp"
#include "engine/analysis/onsets_internal.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <opencv2/core.hpp>
#include <stdexcept>

#include "engine/base/json_text.hpp"
#include "engine/sys/media_probe.hpp"
#include "engine/sys/process.hpp"
#include "engine/sys/temp_files.hpp"

namespace brindo {
namespace {

constexpr int SPECTRUM_BINS = ONSET_FRAME_SIZE / 2 + 1;

// Audio whose timestamps jump ahead by more than this (a stretch the decoder dropped as
// damaged, a stream that starts late) gets silence in the gap; smaller jitter is left alone.
constexpr double AUDIO_GAP_SECONDS = 0.01;

// Symmetric Hann window: 0 at both ends.
std::vector<double> hann_window() {
    std::vector<double> window(ONSET_FRAME_SIZE);
    for (int j = 0; j < ONSET_FRAME_SIZE; ++j) {
        window[j] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * j / (ONSET_FRAME_SIZE - 1));
    }
    return window;
}

// Centre of audio frame i in seconds.
double onset_time(std::size_t i) {
    return (static_cast<double>(ONSET_HOP_SIZE) * static_cast<double>(i) + ONSET_FRAME_SIZE / 2) /
           AUDIO_SAMPLE_RATE;
}

}  // namespace

std::optional<std::vector<float>> _extract_audio_samples(JobContext& job,
                                                         const std::string& video_path,
                                                         int sample_rate) {
    const ProcessResult r =
        run_process(job, {"ffmpeg", "-y", "-i", video_path, "-vn", "-ac", "1", "-ar",
                          std::to_string(sample_rate), "-f", "s16le", "-"});
    if (r.exit_status != 0 || r.out.empty()) return std::nullopt;
    const std::size_t count = r.out.size() / 2;
    if (count < static_cast<std::size_t>(std::max(sample_rate, 0))) return std::nullopt;
    std::vector<float> samples(count);
    const auto* bytes = reinterpret_cast<const unsigned char*>(r.out.data());
    for (std::size_t i = 0; i < count; ++i) {
        const auto value = static_cast<std::int16_t>(
            static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8)));
        samples[i] = static_cast<float>(value) / 32768.0f;
    }
    return samples;
}

std::vector<double> onset_envelope(const std::vector<float>& samples) {
    return onset_track(samples).full;
}

OnsetTrack onset_track(const std::vector<float>& samples) {
    if (samples.size() < static_cast<std::size_t>(ONSET_FRAME_SIZE)) {
        throw std::invalid_argument("audio shorter than one onset frame");
    }
    const std::size_t frames = 1 + (samples.size() - ONSET_FRAME_SIZE) / ONSET_HOP_SIZE;
    const std::vector<double> window = hann_window();
    std::vector<double> envelope(frames, 0.0);
    std::vector<double> low(frames, 0.0);
    std::vector<double> previous(SPECTRUM_BINS);
    std::vector<double> current(SPECTRUM_BINS);
    // cv::dft keeps no plan between calls, so concurrent jobs can each run this safely.
    cv::Mat frame(1, ONSET_FRAME_SIZE, CV_64F);
    cv::Mat spectrum;
    for (std::size_t i = 0; i < frames; ++i) {
        const float* start = samples.data() + i * ONSET_HOP_SIZE;
        auto* row = frame.ptr<double>(0);
        for (int j = 0; j < ONSET_FRAME_SIZE; ++j)
            row[j] = start[j] * window[j];
        cv::dft(frame, spectrum, cv::DFT_COMPLEX_OUTPUT);
        const auto* bins = spectrum.ptr<cv::Vec2d>(0);
        for (int b = 0; b < SPECTRUM_BINS; ++b)
            current[b] = std::hypot(bins[b][0], bins[b][1]);
        if (i > 0) {
            double flux = 0;
            double low_flux = 0;
            for (int b = 0; b < SPECTRUM_BINS; ++b) {
                const double rise = current[b] - previous[b];
                if (rise > 0) {
                    flux += rise;
                    if (b >= 1 && b <= LOW_BAND_TOP_BIN) low_flux += rise;
                }
            }
            envelope[i] = flux;
            low[i] = low_flux;
        }
        std::swap(previous, current);
    }
    return {.full = std::move(envelope),
            .low = std::move(low),
            .frame_rate = static_cast<double>(AUDIO_SAMPLE_RATE) / ONSET_HOP_SIZE,
            .first_seconds = onset_time(0) - ONSET_HOP_SIZE / 2.0 / AUDIO_SAMPLE_RATE};
}

std::vector<double> onsets_on_grid(const std::vector<double>& envelope,
                                   const std::vector<int>& sample_indices, double fps) {
    if (envelope.empty()) throw std::invalid_argument("empty onset envelope");
    std::vector<double> times(envelope.size());
    for (std::size_t i = 0; i < times.size(); ++i)
        times[i] = onset_time(i);
    std::vector<double> out;
    out.reserve(sample_indices.size());
    for (const int frame : sample_indices) {
        const double t = frame / fps;
        if (!(t > times.front())) {  // also a time that is not a number
            out.push_back(envelope.front());
        } else if (t >= times.back()) {
            out.push_back(envelope.back());
        } else {
            // times[j] <= t < times[j + 1]
            const std::size_t j =
                std::upper_bound(times.begin(), times.end(), t) - times.begin() - 1;
            const double slope = (envelope[j + 1] - envelope[j]) / (times[j + 1] - times[j]);
            out.push_back(slope * (t - times[j]) + envelope[j]);
        }
    }
    return out;
}

std::optional<std::vector<double>> compute_audio_onset_curve(JobContext& job,
                                                             const std::string& video_path,
                                                             const std::vector<int>& sample_indices,
                                                             double fps) {
    const auto samples = _extract_audio_samples(job, video_path);
    if (!samples) return std::nullopt;
    return onsets_on_grid(onset_envelope(*samples), sample_indices, fps);
}

std::string range_audio_filter(double from_seconds, double duration_seconds) {
    const std::string from = format_fixed(from_seconds, 6);
    const std::string to = format_fixed(from_seconds + duration_seconds, 6);
    const std::string duration = format_fixed(duration_seconds, 6);
    // Gaps in the decoded timestamps, and the time before the audio stream begins, become
    // silence first, so that the cut by timestamps lands where the picture is; then the cut,
    // and silence after sound that ends before the range does.
    return "aresample=async=1:min_hard_comp=" + format_fixed(AUDIO_GAP_SECONDS, 6) +
           ":first_pts=0,atrim=start=" + from + ":end=" + to +
           ",asetpts=PTS-STARTPTS,apad=whole_dur=" + duration;
}

bool copy_range_audio(JobContext& job, const std::string& video_path, double start_seconds,
                      double duration_seconds, const std::string& wav_path) {
    // The audio is decoded from the file's start and cut by its own timestamps: the
    // demuxer's seek places audio badly on some files (an AVI whose first audio chunk holds
    // half a second of sound loses it, so the copy starts that much late), and decoding
    // audio costs little. The range's first frame lies the video's offset after the file's
    // start, which is where the decoded timestamps count from. Damaged stretches are decoded
    // as well as they can be and whatever the decoder drops becomes silence, so the copy
    // always lasts the whole range.
    const double from = start_seconds + video_seek_offset(probe_stream_starts(job, video_path));
    const std::vector<std::string> args = {
        "ffmpeg",      "-y",
        "-err_detect", "ignore_err",
        "-i",          video_path,
        "-map",        "0:a:0",
        "-af",         range_audio_filter(from, duration_seconds),
        "-c:a",        "pcm_s16le",
        wav_path};
    return run_process(job, args).exit_status == 0;  // fails when there is no audio stream
}

std::optional<std::vector<double>> onset_curve_of_range(
    JobContext& job, const std::string& video_path, double start_seconds, double duration_seconds,
    const std::vector<int>& sample_indices, double fps) {
    TempFile wav(job, ".wav");
    if (!copy_range_audio(job, video_path, start_seconds, duration_seconds, wav.text())) {
        return std::nullopt;
    }
    return compute_audio_onset_curve(job, wav.text(), sample_indices, fps);
}

std::optional<OnsetTrack> onset_track_of_range(JobContext& job, const std::string& video_path,
                                               double start_seconds, double duration_seconds) {
    TempFile wav(job, ".wav");
    if (!copy_range_audio(job, video_path, start_seconds, duration_seconds, wav.text())) {
        return std::nullopt;
    }
    const auto samples = _extract_audio_samples(job, wav.text());
    if (!samples) return std::nullopt;
    return onset_track(*samples);
}

std::vector<double> onset_curve_on_grid(const OnsetTrack& track,
                                        const std::vector<int>& sample_indices, double fps) {
    return onsets_on_grid(track.full, sample_indices, fps);
}

}  // namespace brindo
