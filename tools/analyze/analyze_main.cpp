// brindo-analyze: prints the engine's analysis of one video file as one JSON line, so that a
// developer can see the numbers every automatic choice rests on.
//
//   brindo-analyze VIDEO                               motion analysis
//   brindo-analyze --cuts VIDEO                        cut analysis
//   brindo-analyze --onset VIDEO                       audio onsets on the motion grid
//   brindo-analyze --peaks MODE --smoothness N VIDEO   the ramp job's local choice of moments
//   brindo-analyze --fast VIDEO                        low-motion stretches of the raw curve
#include <cmath>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "engine/analysis/analysis.hpp"
#include "engine/analysis/finders.hpp"
#include "engine/analysis/onsets.hpp"
#include "engine/analysis/presets.hpp"
#include "engine/analysis/shots.hpp"
#include "engine/base/json_text.hpp"
#include "engine/sys/job_context.hpp"

namespace brindo {
namespace {

constexpr const char* USAGE =
    "usage: brindo-analyze [--cuts | --onset | --fast | --peaks MODE --smoothness N] VIDEO\n";

// The job's message for a clip that gives no motion samples.
constexpr const char* MSG_TOO_SHORT = "El clip es demasiado corto para analizar movimiento";

// The whole command is one piece of work: its analysis and its children belong to it.
JobContext& this_run() {
    static JobContext run(Json::object(), false);
    return run;
}

enum class Command { motion, cuts, onset, peaks, fast };

struct Arguments {
    Command command = Command::motion;
    std::string mode;
    std::optional<double> smoothness;
    std::string video;
};

class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

Arguments parse_arguments(const std::vector<std::string>& args) {
    Arguments parsed;
    bool command_given = false;
    std::optional<std::string> video;
    const auto set_command = [&](Command c) {
        if (command_given) throw UsageError("only one of --cuts, --onset, --fast, --peaks");
        command_given = true;
        parsed.command = c;
    };
    const auto value_of = [&](std::size_t& i) -> const std::string& {
        if (i + 1 >= args.size()) throw UsageError(args[i] + " needs a value");
        return args[++i];
    };
    bool options_done = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (!options_done && a == "--") {
            options_done = true;
        } else if (!options_done && a == "--cuts") {
            set_command(Command::cuts);
        } else if (!options_done && a == "--onset") {
            set_command(Command::onset);
        } else if (!options_done && a == "--fast") {
            set_command(Command::fast);
        } else if (!options_done && a == "--peaks") {
            set_command(Command::peaks);
            parsed.mode = value_of(i);
        } else if (!options_done && a == "--smoothness") {
            const std::string& text = value_of(i);
            std::size_t used = 0;
            double value = 0;
            try {
                value = std::stod(text, &used);
            } catch (const std::exception&) {
                used = 0;
            }
            if (used == 0 || used != text.size() || !std::isfinite(value)) {
                throw UsageError("--smoothness needs a number, not '" + text + "'");
            }
            parsed.smoothness = value;
        } else if (!options_done && a.size() > 1 && a[0] == '-') {
            throw UsageError("unknown option " + a);
        } else {
            if (video) throw UsageError("more than one video file given");
            video = a;
        }
    }
    if (!video || video->empty()) throw UsageError("no video file given");
    if (parsed.command == Command::peaks && !parsed.smoothness) {
        throw UsageError("--peaks needs --smoothness N");
    }
    if (parsed.command != Command::peaks && parsed.smoothness) {
        throw UsageError("--smoothness only goes with --peaks");
    }
    parsed.video = *video;
    return parsed;
}

Json motion_json(const MotionAnalysis& a) {
    Json out = Json::object();
    out["fps"] = a.fps;
    out["total_frames"] = a.total_frames;
    out["curve"] = Json(a.curve);
    out["uniformity"] = Json(a.uniformity);
    out["sample_indices"] = Json(a.sample_indices);
    out["is_cut"] = Json(a.is_cut);
    return out;
}

Json cuts_json(const CutAnalysis& a) {
    Json out = Json::object();
    out["fps"] = a.fps;
    out["total_frames"] = a.total_frames;
    out["sample_indices"] = Json(a.sample_indices);
    out["is_cut"] = Json(a.is_cut);
    return out;
}

// The ramp job's analysed-mode selection without Turbo: preset, window, smoothing, finder.
Json peaks_json(const std::string& video, const std::string& mode, double smoothness) {
    const MotionAnalysis analysis = compute_motion_curve(this_run(), video);
    if (analysis.curve.empty()) throw std::runtime_error(MSG_TOO_SHORT);
    const ModePreset& preset = preset_for_mode(mode);
    const int window = smoothing_window(smoothness, preset);
    std::optional<std::vector<double>> onset;
    if (preset.mode == "MUSIC") {
        onset = compute_audio_onset_curve(this_run(), video, analysis.sample_indices, analysis.fps);
    }
    const LocalSelection selection = select_local_peaks(
        preset, window, smooth(analysis.curve, window), smooth(analysis.uniformity, window),
        analysis.sample_indices, analysis.is_cut, analysis.fps, onset);
    Json out = Json::object();
    out["window"] = window;
    out["peaks"] = Json(selection.peaks);
    out["no_audio_fallback"] = selection.no_audio_fallback;
    return out;
}

Json fast_json(const std::string& video) {
    const MotionAnalysis a = compute_motion_curve(this_run(), video);
    Json out = Json::object();
    out["fast_segments"] = Json(find_fast_segments(a.curve, a.sample_indices, a.is_cut, a.fps, {}));
    return out;
}

Json onset_json(const std::string& video) {
    const CutAnalysis grid = compute_cut_flags(this_run(), video);
    const auto onset = compute_audio_onset_curve(this_run(), video, grid.sample_indices, grid.fps);
    Json out = Json::object();
    out["onset"] = onset ? Json(*onset) : Json(nullptr);
    return out;
}

bool readable_video(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec) && can_open_video(path);
}

// Something that exists but is not a regular file: a FIFO would keep the analysis waiting for
// ever, and a folder or a device holds no clip. Missing files get the empty analysis below.
bool _exists_but_is_not_a_file(const std::string& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    return std::filesystem::exists(status) && !std::filesystem::is_regular_file(status);
}

// A path as the encoder must see it: a name that begins with '-' would read as an option, and
// "-" alone as standard input.
std::string _file_argument(const std::string& path) {
    return path.starts_with('-') ? "./" + path : path;
}

int run(const std::vector<std::string>& args) {
    Arguments parsed;
    try {
        parsed = parse_arguments(args);
    } catch (const UsageError& e) {
        std::cerr << "brindo-analyze: " << e.what() << "\n" << USAGE;
        return 2;
    }
    if (_exists_but_is_not_a_file(parsed.video)) {
        std::cerr << "brindo-analyze: '" << parsed.video
                  << "' is not a regular file; only regular files are read\n";
        return 1;
    }
    const std::string video = _file_argument(parsed.video);
    // An unreadable file still gets the analyses' empty grid, so scripts see the shape they
    // expect; the commands built on top of a grid have nothing to print.
    const bool readable = readable_video(video);
    const bool grid_only = parsed.command == Command::motion || parsed.command == Command::cuts;
    if (readable || grid_only) {
        Json out;
        switch (parsed.command) {
            case Command::motion:
                out = motion_json(compute_motion_curve(this_run(), video));
                break;
            case Command::cuts:
                out = cuts_json(compute_cut_flags(this_run(), video));
                break;
            case Command::onset:
                out = onset_json(video);
                break;
            case Command::peaks:
                out = peaks_json(video, parsed.mode, *parsed.smoothness);
                break;
            case Command::fast:
                out = fast_json(video);
                break;
        }
        std::cout << to_json_line(out) << "\n";
    }
    if (!readable) {
        std::cerr << "brindo-analyze: cannot read a video from '" << parsed.video << "'\n";
        return 1;
    }
    return 0;
}

}  // namespace
}  // namespace brindo

int main(int argc, char** argv) {
    try {
        return brindo::run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& e) {
        std::cerr << "brindo-analyze: " << e.what() << "\n";
        return 1;
    }
}
