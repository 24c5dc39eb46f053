/*
 * Builds the encoder's arguments for playing a stretch at one constant speed, then runs the
 * encoder with the length and frame count its progress is measured against. The speed range test
 * stands apart: neither of the other two functions calls it.
 */
#include "engine/render/speed_up.hpp"

#include <cmath>

#include "engine/render/encode_args.hpp"
#include "engine/sys/process.hpp"

namespace brindo {

bool is_playable_speed(double speed) {
    return std::isfinite(speed) && speed >= MIN_SPEED && speed <= MAX_SPEED;
}

std::vector<std::string> speed_up_args(const std::string& video_path, double start, double duration,
                                       const Json& speed, const std::string& output_path,
                                       const Json& fps) {
    // Scales each timestamp: at speed 4 a frame at 8 s moves to 2 s. The fps filter comes after
    // it, so it resamples the new timing.
    std::string filter = "setpts=(1/" + format_number(speed) + ")*PTS";
    if (fps.is_number() && fps.get<double>() != 0.0) filter += ",fps=" + format_number(fps);
    return filtered_encode_args(video_path, start, duration, filter, "18", true, output_path);
}

ProcessResult render_speed_up(JobContext& job, const std::string& video_path, double start,
                              double duration, const Json& speed, const std::string& output_path,
                              const Json& fps, bool seek_decoded, const WorkSink& work) {
    const std::vector<std::string> args =
        speed_up_args(video_path, start, duration, speed, output_path, fps);
    // 10 s at speed 4 gives 2.5 s, or 75 frames at 30 fps.
    const double output_seconds = speed.is_number() ? duration / speed.get<double>() : 0.0;
    // Without a rate the frame counter says nothing the output time does not.
    const double output_frames = fps.is_number() ? output_seconds * fps.get<double>() : 0.0;
    return run_checked(
        job, seek_decoded ? seek_by_decoding(args) : args,
        {.progress = work, .progress_seconds = output_seconds, .progress_frames = output_frames});
}

}  // namespace brindo
