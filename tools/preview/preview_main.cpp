// brindo-preview [video] [intensity] [smoothness] [output] [context_seconds] [contrast]
//
// Renders one slow-motion ramp around the strongest moment of a video, with some seconds of
// context on each side, and prints what it found and planned. A developer's tool for judging
// the analysis and the ramp on a real clip without the panel or the service.
#include <cmath>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "engine/analysis/analysis.hpp"
#include "engine/analysis/shots.hpp"
#include "engine/base/json_text.hpp"
#include "engine/jobs/render_choice.hpp"
#include "engine/render/preview.hpp"
#include "engine/render/region_render.hpp"
#include "engine/render/render_plan.hpp"
#include "engine/render/speed_up.hpp"
#include "engine/sys/media_probe.hpp"
#include "engine/sys/settings_path.hpp"

namespace {
using namespace brindo;

constexpr const char* DEFAULT_VIDEO = "/tmp/vimbal_test_input.mp4";
constexpr double DEFAULT_INTENSITY = 70;
constexpr double DEFAULT_SMOOTHNESS = 60;
constexpr const char* DEFAULT_OUTPUT = "/tmp/vimbal_test_output.mp4";
constexpr double DEFAULT_CONTEXT_SECONDS = 3.0;
constexpr double MIN_REGION_SECONDS = 1.0;

constexpr int EXIT_BAD_ARGUMENT = 2;
constexpr int EXIT_FAILED = 1;

struct BadArgument {
    std::string message;
};

struct NotAFile {
    std::string message;
};

// A whole argument that reads as a finite number, or the default when it is not given.
double number_argument(int argc, char** argv, int position, const char* name, double fallback) {
    if (argc <= position) return fallback;
    const std::string text = argv[position];
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(value)) {
        throw BadArgument{"Argumento " + std::to_string(position) + " (" + name +
                          ") no es un numero: '" + text + "'"};
    }
    return value;
}

std::string fixed(double value, int decimals) {
    return format_fixed(value, decimals);
}

// A path as the encoder must see it: a name that begins with '-' would read as an option, and
// "-" alone as a standard stream.
std::string file_argument(const std::string& path) {
    return path.starts_with('-') ? "./" + path : path;
}

// Both speeds the intensity gives (the fast one only with contrast) must be playable; an
// intensity above 126.67 gives a slow speed under 0.05, a negative one with contrast no number.
void check_speeds(double intensity, bool contrast) {
    const double slow = slow_speed_of(intensity);
    const double fast = contrast ? fast_speed_of(intensity) : 1.0;
    if (!is_playable_speed(slow) || !is_playable_speed(fast)) {
        throw BadArgument{std::string(MSG_SPEED_OUT_OF_RANGE) + " (intensidad " +
                          format_double(intensity) + ": lenta " + format_double(slow) +
                          ", rapida " + format_double(fast) + ")"};
    }
}

// Only a regular file is read: the analysis would wait for ever on a FIFO, and a folder or a
// device holds no clip. A missing file is left to the analysis, which reports it.
void check_regular_file(const std::string& video_path) {
    std::error_code ec;
    const auto status = std::filesystem::status(video_path, ec);
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) {
        throw NotAFile{"No se pudo analizar el video: " + video_path +
                       " no es un archivo comun (solo se leen archivos comunes)"};
    }
}

int run(int argc, char** argv) {
    const std::string video_path = argc > 1 ? argv[1] : DEFAULT_VIDEO;
    const double intensity = number_argument(argc, argv, 2, "intensidad", DEFAULT_INTENSITY);
    const double smoothness = number_argument(argc, argv, 3, "suavidad", DEFAULT_SMOOTHNESS);
    const std::string out_path = argc > 4 ? argv[4] : DEFAULT_OUTPUT;
    const double context_seconds =
        number_argument(argc, argv, 5, "segundos de contexto", DEFAULT_CONTEXT_SECONDS);
    const bool contrast = argc > 6 && std::string(argv[6]) == "contrast";
    check_speeds(intensity, contrast);
    check_regular_file(video_path);

    // The command is one job: its analysis, its encoders and the settings it renders with.
    JobContext job(read_settings_snapshot());
    std::cout << "Analizando movimiento en: " << video_path << std::endl;
    const MotionAnalysis analysis = compute_motion_curve(job, video_path);
    if (analysis.curve.empty() || !(analysis.fps > 0)) {
        std::cerr << "No se pudo analizar el video: " << video_path << std::endl;
        return EXIT_FAILED;
    }
    const double fps = analysis.fps;
    std::cout << "fps=" << format_double(fps) << " total_frames=" << analysis.total_frames
              << " muestras_analizadas=" << analysis.curve.size() << std::endl;

    std::string cut_times;
    int n_cuts = 0;
    for (std::size_t i = 0; i < analysis.is_cut.size(); ++i) {
        if (!analysis.is_cut[i]) continue;
        cut_times +=
            (n_cuts++ > 0 ? ", '" : "'") + fixed(analysis.sample_indices[i] / fps, 1) + "s'";
    }
    if (n_cuts > 0) {
        std::cout << "Cortes de edicion detectados (" << n_cuts << "): [" << cut_times << "]"
                  << std::endl;
    }

    const int window = static_cast<int>(3 + (smoothness / 100.0) * 12);
    const std::vector<double> smoothed = smooth(analysis.curve, window);
    const std::optional<Moment> peak = find_best_peak_across_shots(
        smoothed, analysis.sample_indices, analysis.is_cut, fps, MIN_REGION_SECONDS);
    if (!peak) {
        std::cerr << "No se encontro ningun momento: ninguna toma tiene al menos dos muestras"
                  << std::endl;
        return EXIT_FAILED;
    }
    std::cout << "Momento de mayor movimiento (sin cruzar cortes): cuadro " << peak->start_frame
              << " a " << peak->end_frame << " (" << fixed(peak->start_frame / fps, 1) << "s a "
              << fixed(peak->end_frame / fps, 1) << "s, score=" << fixed(peak->score, 2) << ")"
              << std::endl;

    const long long context_frames = static_cast<long long>(context_seconds * fps);
    const SingleRampPlan plan =
        build_render_plan(analysis.total_frames, fps, peak->start_frame, peak->end_frame, intensity,
                          smoothness, context_frames, context_frames, contrast);
    std::cout << "Velocidad lenta calculada: " << fixed(plan.slow_speed, 2)
              << "x  /  rapida: " << fixed(plan.fast_speed, 2) << "x" << std::endl;
    std::cout << "Region a renderizar: " << fixed(plan.region_start_frame / fps, 2) << "s -> "
              << fixed(plan.region_end_frame / fps, 2) << "s (t1=" << fixed(plan.t1, 2)
              << " t2=" << fixed(plan.t2, 2) << " t3=" << fixed(plan.t3, 2)
              << " t4=" << fixed(plan.t4, 2) << ")" << std::endl;
    std::cout << "\nRenderizando (una sola pieza continua, sin cortes) a: " << out_path
              << std::endl;
    render_variable_speed_region(
        job, file_argument(video_path), plan.region_start_frame, plan.region_end_frame, fps,
        plan.t1, plan.t2, plan.t3, plan.t4, plan.slow_speed, plan.fast_speed,
        file_argument(out_path), fps, true, "ease",
        {.engine = render_engine_of(job),
         .source_starts = probe_stream_starts(job, file_argument(video_path))});
    std::cout << "Listo." << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const BadArgument& e) {
        std::cerr << e.message << std::endl;
        return EXIT_BAD_ARGUMENT;
    } catch (const NotAFile& e) {
        std::cerr << e.message << std::endl;
        return EXIT_FAILED;
    } catch (const std::exception& e) {
        std::cerr << "Error: " << e.what() << std::endl;
        return EXIT_FAILED;
    }
}
