#include "engine/jobs/ramp_job_internal.hpp"

#include <algorithm>
#include <cmath>

namespace brindo {
namespace {

// What each stage costs, in processor seconds, as measured on 10-second clips at 640x360,
// 1280x720 and 1920x1080 (testsrc2 with a moving box, 300 frames) for analysed, manual and
// marker jobs under both render engines. Processor time rather than wall time: it does not
// change with what else the machine is doing. Only the ratios matter: they set how much of the
// job each stage is.
//
// The trim decodes and encodes every frame (x264, preset fast, crf 16): about 35 ms per
// frame and megapixel (42 at 640x360, 31 at 1280x720, 29 at 1920x1080), after some 0.3 s of
// probes and encoder start-up.
constexpr double ENCODE_SECONDS_PER_MEGAPIXEL_FRAME = 0.035;
constexpr double TRIM_FIXED_SECONDS = 0.3;
// The analysis decodes every frame (4 ms per frame and megapixel; the cut-only pass costs
// little more) and, in analysed mode, measures flow on every third frame at the analysis
// width, whatever the clip's size: 3.5 ms more per frame.
constexpr double DECODE_SECONDS_PER_MEGAPIXEL_FRAME = 0.004;
constexpr double FLOW_SECONDS_PER_FRAME = 0.0035;
// Read straight from the source in one pass, each frame is decoded by the encoder program,
// scaled down for the analysis and painted into the stand-in: 10 ms per frame and megapixel.
constexpr double READ_SECONDS_PER_MEGAPIXEL_FRAME = 0.010;
// Smoothing and the finders take a blink; Turbo's round trip is not counted.
constexpr double CHOICE_SECONDS = 0.02;
// Which frames end up in ramps is known only after the choice, so the render is weighed as
// what the measured jobs cost on average, in trims of the clip: frame by frame about 2
// (1.2 to 3 from 1920x1080 to 640x360, the ramps' flow weighing more on small frames), with
// minterpolate about 3 (1.2 when the ramp goes without in-between frames, 6 with them). Each
// pass starts an encoder and the ramps count their frames and probe motion first: about
// 0.8 s more.
constexpr double RENDER_TRIMS_FRAMES = 2.0;
// In one pass there is no trim: the analysis decodes the range itself, and the render decodes
// it again and encodes the output once, with the ramps' flow on top: about 0.8 trims, measured
// on the same clips (the pieces ran two encoders at a time, the one pass runs one). Before it,
// the plan asks the stand-in which frames each piece shows and measures the motion of each
// slow core: a few short encoder runs, about 0.8 s, counted in the choice. Nothing is joined.
constexpr double RENDER_TRIMS_ONE_PASS = 0.8;
constexpr double RENDER_FIXED_SECONDS_ONE_PASS = 0.3;
constexpr double PLAN_SECONDS_ONE_PASS = 0.8;
constexpr double RENDER_TRIMS_MINTERPOLATE = 3.0;
constexpr double RENDER_FIXED_SECONDS = 0.8;
// The join copies streams; the check and the report read the output once.
constexpr double JOIN_SECONDS = 0.15;
constexpr double FINISH_SECONDS = 0.05;
// The one-pass shares above were measured on 15 cores. The read keeps about two of them busy
// (the decoder and the analysis's own work) and the render about three and a half (x264 and
// the workers), so on fewer cores the render slows more than the read: on 2 cores a marker
// job's render took 1.75 times its 15-core share against its read, and its first estimate was
// under half the time left (0.6 of it once weighed so; analysed and speed-up jobs 0.8-1.2).
constexpr double MEASURED_CORES = 15;
constexpr double READ_CORES = 2;
constexpr double RENDER_CORES = 3.5;

// How much longer the one pass's render is, against its read, on `cores` than on the cores
// the shares were measured on; 1 where the cores are not known.
double render_slowdown(unsigned cores) {
    if (cores == 0) return 1.0;
    const double c = cores;
    return (std::min(MEASURED_CORES, RENDER_CORES) / std::min(c, RENDER_CORES)) *
           (std::min(c, READ_CORES) / std::min(MEASURED_CORES, READ_CORES));
}

}  // namespace

StageEnds stage_ends(const RampJobWork& work) {
    const double frames = std::max(0.0, work.frames);
    const double megapixels = std::max(0.0, work.pixels) / 1e6;
    const double encode = frames * megapixels * ENCODE_SECONDS_PER_MEGAPIXEL_FRAME;
    const bool one_pass = work.engine == RenderEngine::frames;
    const double trim = one_pass ? 0.0 : TRIM_FIXED_SECONDS + encode;
    const double analysis = frames * (megapixels * (one_pass ? READ_SECONDS_PER_MEGAPIXEL_FRAME
                                                             : DECODE_SECONDS_PER_MEGAPIXEL_FRAME) +
                                      (work.motion_analysis ? FLOW_SECONDS_PER_FRAME : 0.0));
    const double render =
        one_pass ? RENDER_FIXED_SECONDS_ONE_PASS +
                       encode * RENDER_TRIMS_ONE_PASS * render_slowdown(work.cores)
                 : RENDER_FIXED_SECONDS + encode * (work.engine == RenderEngine::minterpolate
                                                        ? RENDER_TRIMS_MINTERPOLATE
                                                        : RENDER_TRIMS_FRAMES);
    const double choice = CHOICE_SECONDS + (one_pass ? PLAN_SECONDS_ONE_PASS : 0.0);
    const double join = one_pass ? 0.0 : JOIN_SECONDS;
    const double total = trim + analysis + choice + render + join + FINISH_SECONDS;
    // A range the trim will refuse (endless, not a number) leaves the usual shares.
    if (!std::isfinite(total)) return {};
    StageEnds ends;
    ends.trim = trim / total;
    ends.analysis = ends.trim + analysis / total;
    ends.choice = ends.analysis + choice / total;
    ends.render = ends.choice + render / total;
    ends.join = ends.render + join / total;
    return ends;
}

}  // namespace brindo
