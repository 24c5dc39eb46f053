// The preview command end to end: printed lines, the rendered region, and bad input.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/analysis/analysis.hpp"
#include "engine/analysis/shots.hpp"
#include "engine/base/json_text.hpp"
#include "engine/render/preview.hpp"
#include "engine/render/region_render.hpp"
#include "engine/sys/process.hpp"
#include "tests/support/clips.hpp"
#include "tests/support/test_job.hpp"

namespace brindo {
namespace {
using testkit::TempDir;

ProcessResult preview(const std::vector<std::string>& args) {
    std::vector<std::string> full = {BRINDO_PREVIEW};
    full.insert(full.end(), args.begin(), args.end());
    return run_process(full);
}

// Two seconds of a still card, a hard cut, then two seconds of the moving test pattern.
std::string make_cut_clip(const TempDir& dir) {
    const std::string out = (dir / "cut.mp4").string();
    testkit::ffmpeg({"-f", "lavfi", "-i", "smptebars=size=320x180:rate=30:duration=2", "-f",
                     "lavfi", "-i", "testsrc2=size=320x180:rate=30:duration=2", "-filter_complex",
                     "[0][1]concat=n=2:v=1", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                     "yuv420p", out});
    return out;
}

TEST(PreviewCommand, PrintsThePlanAndRendersTheRegion) {
    const TempDir dir;
    const std::string clip = make_cut_clip(dir);
    const std::string out = (dir / "preview.mp4").string();
    const ProcessResult r = preview({clip, "70", "60", out, "0.5"});
    ASSERT_EQ(r.exit_status, 0) << r.err;

    // The same steps through the engine give the numbers the lines must show.
    const MotionAnalysis a = compute_motion_curve(testkit::job(), clip);
    ASSERT_EQ(a.fps, 30.0);
    const auto peak =
        find_best_peak_across_shots(smooth(a.curve, 10), a.sample_indices, a.is_cut, 30.0);
    ASSERT_TRUE(peak.has_value());
    const SingleRampPlan p =
        build_render_plan(a.total_frames, 30.0, peak->start_frame, peak->end_frame, 70, 60, 15, 15);
    const auto f2 = [](double v) { return format_fixed(v, 2); };
    const std::string expected =
        "Analizando movimiento en: " + clip + "\n" +
        "fps=30.0 total_frames=120 muestras_analizadas=" + std::to_string(a.curve.size()) + "\n" +
        "Cortes de edicion detectados (1): ['2.0s']\n" +
        "Momento de mayor movimiento (sin cruzar cortes): cuadro " +
        std::to_string(peak->start_frame) + " a " + std::to_string(peak->end_frame) + " (" +
        format_fixed(peak->start_frame / 30.0, 1) + "s a " +
        format_fixed(peak->end_frame / 30.0, 1) + "s, score=" + f2(peak->score) + ")\n" +
        "Velocidad lenta calculada: 0.48x  /  rapida: 1.00x\n" +
        "Region a renderizar: " + f2(p.region_start_frame / 30.0) + "s -> " +
        f2(p.region_end_frame / 30.0) + "s (t1=" + f2(p.t1) + " t2=" + f2(p.t2) +
        " t3=" + f2(p.t3) + " t4=" + f2(p.t4) + ")\n" + "\n" +
        "Renderizando (una sola pieza continua, sin cortes) a: " + out + "\n" + "Listo.\n";
    EXPECT_EQ(r.out, expected);
    EXPECT_GE(peak->start_frame, 60);  // the moving half, never across the cut

    const SpeedFn fn = make_speed_fn(p.t1, p.t2, p.t3, p.t4, p.slow_speed);
    const double seconds =
        _build_timemap_expr(fn, (p.region_end_frame - p.region_start_frame) / 30.0).second;
    const testkit::ProbeInfo info = testkit::probe(out);
    EXPECT_NEAR(info.duration, seconds, 1.0 / 30.0 + 1e-3);
    EXPECT_NEAR(static_cast<double>(info.video()->frames), seconds * 30.0, 1.0);
}

TEST(PreviewCommand, NoCutLineWithoutCuts) {
    const TempDir dir;
    const std::string clip = testkit::make_test_clip(dir.path(), 1.5, 30).string();
    const ProcessResult r = preview({clip, "50", "0", (dir / "p.mp4").string(), "0", "contrast"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.out.find("Cortes"), std::string::npos);
    EXPECT_NE(r.out.find("Velocidad lenta calculada: 0.62x  /  rapida: 2.41x\n"), std::string::npos)
        << r.out;
}

TEST(PreviewCommand, BadInputGivesAMessageAndAFailureStatus) {
    const TempDir dir;
    const std::string clip = testkit::make_test_clip(dir.path(), 1.0, 30).string();
    // Four frames make a single sample: no shot of two samples, so no moment.
    const std::string tiny = testkit::make_test_clip(dir.path(), 4 / 30.0, 30, "tiny.mp4");
    struct Row {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    const Row rows[] = {
        {{clip, "fuerte"}, 2, "Argumento 2 (intensidad) no es un numero: 'fuerte'"},
        {{clip, "70", "6O"}, 2, "Argumento 3 (suavidad) no es un numero: '6O'"},
        {{clip, "70", "60", "out.mp4", ""}, 2, "Argumento 5 (segundos de contexto)"},
        {{(dir / "missing.mp4").string()}, 1, "No se pudo analizar el video: "},
        {{tiny}, 1, "No se encontro ningun momento"},
        {{clip, "70", "60", (dir / "no" / "out.mp4").string(), "0"}, 1, "Error: ffmpeg"},
    };
    for (const Row& row : rows) {
        const ProcessResult r = preview(row.args);
        EXPECT_EQ(r.exit_status, row.status) << row.message << "\n" << r.err;
        EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
    }
}

// Longest a refusal may take before the command counts as hanging.
constexpr const char* HANG_LIMIT_SECONDS = "60";
constexpr int TIMED_OUT = 124;  // timeout's status when it had to stop the program

ProcessResult bounded_preview(const std::vector<std::string>& args) {
    std::vector<std::string> full = {"timeout", HANG_LIMIT_SECONDS, BRINDO_PREVIEW};
    full.insert(full.end(), args.begin(), args.end());
    return run_process(full);
}

// Regression: a FIFO given as the video kept the command waiting for ever; speeds outside
// 0.05..100 went to the encoder.
TEST(PreviewCommand, RefusesWhatItCannotReadOrPlay) {
    const TempDir dir;
    const std::string clip = testkit::make_test_clip(dir.path(), 1.0, 30).string();
    const std::string fifo = (dir / "clip.fifo").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string folder = (dir / "folder.mp4").string();
    std::filesystem::create_directories(folder);
    const std::string out = (dir / "out.mp4").string();
    const std::string speeds = "La velocidad tiene que estar entre 0.05 y 100";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string message;  // the whole standard error
    } rows[] = {
        {{fifo},
         1,
         "No se pudo analizar el video: " + fifo +
             " no es un archivo comun (solo se leen archivos comunes)\n"},
        {{folder},
         1,
         "No se pudo analizar el video: " + folder +
             " no es un archivo comun (solo se leen archivos comunes)\n"},
        {{"/dev/null"},
         1,
         "No se pudo analizar el video: /dev/null no es un archivo comun "
         "(solo se leen archivos comunes)\n"},
        {{clip, "127", "60", out},
         2,
         speeds + " (intensidad 127.0: lenta 0.04749999999999999, "
                  "rapida 1.0)\n"},
        {{clip, "850", "60", out, "0", "contrast"},
         2,
         speeds + " (intensidad 850.0: lenta -5.375, rapida 100.12618221237011)\n"},
        {{clip, "-10", "60", out, "0", "contrast"},
         2,
         speeds + " (intensidad -10.0: lenta 1.075, rapida nan)\n"},
    };
    for (const auto& row : rows) {
        const ProcessResult r = bounded_preview(row.args);
        ASSERT_NE(r.exit_status, TIMED_OUT) << row.message;
        EXPECT_EQ(r.exit_status, row.status) << row.message << r.err;
        EXPECT_EQ(r.err, row.message);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(std::filesystem::exists(out));
}

// Regression: an output name beginning with '-' reached the encoder as an option.
TEST(PreviewCommand, AnOutputNameLikeAnOptionIsWrittenAsAFile) {
    const TempDir dir;
    const std::string clip = testkit::make_test_clip(dir.path(), 1.5, 30).string();
    const ProcessResult r =
        run_process({"env", "-C", dir.path().string(), "timeout", HANG_LIMIT_SECONDS,
                     BRINDO_PREVIEW, clip, "70", "60", "-preview.mp4", "0"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_NE(r.out.find("Renderizando (una sola pieza continua, sin cortes) a: -preview.mp4\n"),
              std::string::npos)
        << r.out;
    const testkit::ProbeInfo info = testkit::probe(dir / "-preview.mp4");
    ASSERT_TRUE(info.video());
    EXPECT_GT(info.video()->frames, 0);
}

// Regression: on an AVI whose first frame is stamped one frame in, the region began one frame
// early. The tool's frame numbers count from the first frame, and so does the render.
TEST(PreviewCommand, RegionOfAShiftedAviStartsOnItsFirstFrame) {
    const TempDir dir;
    const std::string clip = (dir / "shifted.avi").string();
    // Every frame carries its number in grey levels: left half modulo 16, right half divided.
    testkit::ffmpeg({"-f", "lavfi", "-i", "color=black:s=160x90:r=24000/1001:d=4", "-vf",
                     "format=yuv420p,geq=lum='if(lt(X,W/2),mod(N,16)*16+8,floor(N/16)*16+8)'"
                     ":cb=128:cr=128",
                     "-c:v", "mpeg4", "-q:v", "2", clip});
    {
        // The first stream header's start field, which the muxer writes as 0, set to one frame.
        std::fstream file(clip, std::ios::in | std::ios::out | std::ios::binary);
        std::string head(4096, '\0');
        file.read(head.data(), static_cast<std::streamsize>(head.size()));
        const std::size_t strh = head.find("strh");
        ASSERT_NE(strh, std::string::npos);
        ASSERT_EQ(head.substr(strh + 8, 4), "vids");
        file.clear();
        file.seekp(static_cast<std::streamoff>(strh + 36));
        file.put('\1');
    }
    const std::string out = (dir / "preview.mp4").string();
    // Intensity 0 and no context: the region plays at its own speed.
    const ProcessResult r = preview({clip, "0", "0", out, "0"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::string marker = "Region a renderizar: ";
    const std::size_t at = r.out.find(marker);
    ASSERT_NE(at, std::string::npos) << r.out;
    const double region_start = std::stod(r.out.substr(at + marker.size()));
    const long long first_frame = std::llround(region_start * 24000.0 / 1001.0);
    ASSERT_GT(first_frame, 0) << r.out;

    const ProcessResult decoded =
        run_checked({"ffmpeg", "-v", "error", "-i", out, "-fps_mode", "passthrough", "-f",
                     "rawvideo", "-pix_fmt", "yuv420p", "-"});
    const std::size_t frame_bytes = 160 * 90 * 3 / 2;
    ASSERT_GE(decoded.out.size(), frame_bytes);
    const auto grey = [&](int x) {
        const auto level = static_cast<unsigned char>(decoded.out[45 * 160 + x]);
        return std::lround((level - 8) / 16.0);
    };
    EXPECT_EQ(grey(120) * 16 + grey(40), first_frame) << r.out;
}

}  // namespace
}  // namespace brindo
