#include "engine/jobs/ramp_job_internal.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <type_traits>

#include "engine/analysis/analysis.hpp"
#include "engine/analysis/beats.hpp"
#include "engine/analysis/finders.hpp"
#include "engine/analysis/onsets.hpp"
#include "engine/analysis/presets.hpp"
#include "engine/base/steps.hpp"
#include "engine/jobs/job_common.hpp"
#include "engine/jobs/range_read.hpp"
#include "engine/selection/ai_ramp_selector.hpp"
#include "engine/selection/backend_client.hpp"
#include "engine/sys/job_progress.hpp"
#include "engine/sys/media_probe.hpp"
#include "engine/sys/paths.hpp"

namespace brindo {
namespace {

void require_usable_rate(double fps) {
    if (!(fps > 0) || !std::isfinite(fps)) {
        throw std::domain_error("the trimmed clip reports no usable frame rate");
    }
}

// The slow marker ranges inside the clip, with their curve shapes kept in step when a range
// is dropped (a shape belongs to the range at its position).
void take_marker_peaks(const RampJobParams& p, PeakSelection& s) {
    bool dropped = false;
    std::vector<std::string> curves;
    const std::vector<FrameRange>& ranges = *p.marker_slow_ranges;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        const std::optional<FrameRange> kept =
            clamp_to_clip(ranges[i], s.total_frames, s.marker_clamps);
        if (!kept) {
            dropped = true;
            continue;
        }
        s.peaks.push_back(*kept);
        if (p.ramp_curves && i < p.ramp_curves->size()) curves.push_back((*p.ramp_curves)[i]);
    }
    if (dropped && p.ramp_curves) s.marker_curves = std::move(curves);
}

// What a range's read found, as kept for the jobs after this one: the analysis, with the
// stand-in's rate and frame count, and the stand-in's own bytes under a key of their own.
Json kept_form(const MotionAnalysis& a) {
    return {{"fps", a.fps},
            {"total_frames", a.total_frames},
            {"curve", a.curve},
            {"uniformity", a.uniformity},
            {"samples", a.sample_indices},
            {"cuts", a.is_cut}};
}
Json kept_form(const CutAnalysis& a) {
    return {{"fps", a.fps},
            {"total_frames", a.total_frames},
            {"samples", a.sample_indices},
            {"cuts", a.is_cut}};
}
void from_kept_form(const Json& j, MotionAnalysis& a) {
    a.fps = j.at("fps").get<double>();
    a.total_frames = j.at("total_frames").get<long long>();
    a.curve = j.at("curve").get<std::vector<double>>();
    a.uniformity = j.at("uniformity").get<std::vector<double>>();
    a.sample_indices = j.at("samples").get<std::vector<int>>();
    a.is_cut = j.at("cuts").get<std::vector<bool>>();
}
void from_kept_form(const Json& j, CutAnalysis& a) {
    a.fps = j.at("fps").get<double>();
    a.total_frames = j.at("total_frames").get<long long>();
    a.sample_indices = j.at("samples").get<std::vector<int>>();
    a.is_cut = j.at("cuts").get<std::vector<bool>>();
}

// The key of a read of `range` for the `kind` of analysis: the file as it is now (a file
// written anew is read again) and every argument the read opens the range with.
std::optional<std::string> kept_read_key(const RangeInput& range, const char* kind) {
    const auto in = std::find(range.args.begin(), range.args.end(), "-i");
    if (in == range.args.end() || in + 1 == range.args.end()) return std::nullopt;
    const std::optional<std::string> version = file_version(*(in + 1));
    if (!version) return std::nullopt;
    std::string key = std::string("range read\n") + kind + '\n' + *version;
    for (const std::string& arg : range.args)
        key += '\n' + arg;
    return key + '\n' + range.filter;
}

// A kept read under `key`, with its stand-in written back where this job's stand-in goes;
// nothing when it is not kept whole or the stand-in cannot be written.
template <typename Analysis>
std::optional<Analysis> kept_read(AnswerStore& kept, const std::string& key,
                                  const std::string& standin_path) {
    const std::optional<std::string> found = kept.find(key);
    const std::optional<std::string> standin = kept.find(key + "\nstand-in");
    if (!found || !standin) return std::nullopt;
    {
        std::ofstream out(path_from_utf8(standin_path), std::ios::binary | std::ios::trunc);
        out.write(standin->data(), static_cast<std::streamsize>(standin->size()));
        if (!out.flush()) return std::nullopt;
    }
    Analysis result;
    from_kept_form(Json::parse(*found), result);
    return result;
}

template <typename Analysis>
void keep_read(AnswerStore& kept, const std::string& key, const Analysis& result,
               const std::string& standin_path) {
    std::ifstream in(path_from_utf8(standin_path), std::ios::binary);
    const std::string standin{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.good() && !in.eof()) return;
    kept.keep(key + "\nstand-in", standin);
    kept.keep(key, kept_form(result).dump());
}

// The analysis of the input: the trimmed clip's file, or the range read from the source with
// the rate and frame count of the stand-in it leaves, which has the trimmed clip's frames. A
// range read that an earlier job of the program made is not made again.
template <typename Analysis, typename FromFile, typename FromFeed>
Analysis analyse(JobContext& job, const AnalysisInput& in, const char* kind, FromFile from_file,
                 FromFeed from_feed) {
    if (!in.range) return from_file(job, in.trimmed_path, job.stage_sink());
    AnswerStore* kept = job.kept_answers();
    const std::optional<std::string> key = kept ? kept_read_key(*in.range, kind) : std::nullopt;
    if (key) {
        if (std::optional<Analysis> found = kept_read<Analysis>(*kept, *key, in.standin_path)) {
            return *found;
        }
        // The motion pass finds the very cut flags the cut pass would (same images, same
        // rules), so a plan in marker mode after one in an analysed mode reads nothing.
        if constexpr (std::is_same_v<Analysis, CutAnalysis>) {
            const std::optional<std::string> motion = kept_read_key(*in.range, "motion");
            std::optional<Analysis> found =
                motion ? kept_read<Analysis>(*kept, *motion, in.standin_path) : std::nullopt;
            if (found) return *found;
        }
    }
    const WorkSink sink = job.stage_sink();
    ProcessResult run;
    Analysis result = from_feed(job, [&](const SampleSink& sample) {
        run = read_range(job, *in.range, in.standin_path, sample, sink, in.expected_frames);
    });
    if (in.after_read) in.after_read(run);
    if (const std::optional<VideoFacts> facts = read_video_facts(in.standin_path)) {
        result.fps = facts->fps;
        result.total_frames = facts->frames;
    }
    if (key) keep_read(*kept, *key, result, in.standin_path);
    return result;
}

CutAnalysis cut_analysis(JobContext& job, const AnalysisInput& in) {
    return analyse<CutAnalysis>(
        job, in, "cuts",
        [](JobContext& j, const std::string& path, const WorkSink& sink) {
            return compute_cut_flags(j, path, sink);
        },
        [](JobContext& j, const FrameFeed& feed) { return compute_cut_flags(j, feed); });
}

MotionAnalysis motion_analysis(JobContext& job, const AnalysisInput& in) {
    return analyse<MotionAnalysis>(
        job, in, "motion",
        [](JobContext& j, const std::string& path, const WorkSink& sink) {
            return compute_motion_curve(j, path, sink);
        },
        [](JobContext& j, const FrameFeed& feed) { return compute_motion_curve(j, feed); });
}

// Manual and marker modes only need shot boundaries: the cheap cut pass.
PeakSelection select_from_user(JobContext& job, const RampJobParams& p, const AnalysisInput& in,
                               bool manual, const StageEnds& stages) {
    StepScope step(job.steps(), "cut analysis");
    job.enter_stage(JobStage::analysing, stages.trim, stages.analysis);
    const CutAnalysis cuts = cut_analysis(job, in);
    job.enter_stage(JobStage::choosing, stages.analysis, stages.choice);
    PeakSelection s;
    s.fps = cuts.fps;
    s.total_frames = cuts.total_frames;
    if (s.total_frames < 2) throw ApplyError(MSG_CLIP_TOO_SHORT);
    require_usable_rate(s.fps);
    s.shot_ranges = shot_ranges_from(cuts.sample_indices, cuts.is_cut, s.total_frames);
    if (manual) {
        const double total = static_cast<double>(s.total_frames);
        const auto start = static_cast<long long>(total * *p.manual_start_pct / 100.0);
        const auto end = static_cast<long long>(total * *p.manual_end_pct / 100.0);
        s.peaks = {{start, std::max(end, start + 1)}};
    } else {
        take_marker_peaks(p, s);
        if (s.peaks.empty() && (!p.marker_fast_ranges || p.marker_fast_ranges->empty())) {
            throw ApplyError(MSG_NO_MARKERS);
        }
    }
    return s;
}

// The onset curve of the clip's own audio. The trimmed clip has none, so the source range's
// audio is read with the trim's start and duration, which keeps sample 0 on frame 0.
std::optional<std::vector<double>> source_range_onsets(JobContext& job, const RampJobParams& p,
                                                       const PeakSelection& s) {
    StepScope step(job.steps(), "audio onsets");
    const SecondsRange range =
        frames_to_seconds(p.source_start_frame, p.source_end_frame, p.source_fps);
    return onset_curve_of_range(job, p.clip_file_path.get<std::string>(), range.start,
                                range.duration, s.sample_indices, s.fps);
}

// The same audio's onset envelopes, for a beat-locked MUSIC job.
std::optional<OnsetTrack> source_range_onset_track(JobContext& job, const RampJobParams& p) {
    StepScope step(job.steps(), "audio onsets and beats");
    const SecondsRange range =
        frames_to_seconds(p.source_start_frame, p.source_end_frame, p.source_fps);
    return onset_track_of_range(job, p.clip_file_path.get<std::string>(), range.start,
                                range.duration);
}

PeakSelection select_by_analysis(JobContext& job, const RampJobParams& p, const AnalysisInput& in,
                                 const StageEnds& stages) {
    MotionAnalysis analysis;
    {
        StepScope step(job.steps(), "motion analysis");
        job.enter_stage(JobStage::analysing, stages.trim, stages.analysis);
        analysis = motion_analysis(job, in);
        job.enter_stage(JobStage::choosing, stages.analysis, stages.choice);
    }
    if (analysis.curve.empty()) throw ApplyError(MSG_TOO_SHORT_FOR_MOTION);
    require_usable_rate(analysis.fps);
    PeakSelection s;
    s.fps = analysis.fps;
    s.total_frames = analysis.total_frames;
    s.shot_ranges = shot_ranges_from(analysis.sample_indices, analysis.is_cut, s.total_frames);

    const ModePreset& preset = preset_for_mode(p.mode.value_or(""));
    const int window = smoothing_window(p.smoothness, preset);
    const std::vector<double> curve = smooth(analysis.curve, window);
    const std::vector<double> uniformity = smooth(analysis.uniformity, window);
    s.sample_indices = std::move(analysis.sample_indices);
    s.is_cut = std::move(analysis.is_cut);
    s.raw_curve = std::move(analysis.curve);

    if (p.turbo && json_truthy(p.activation_code) && p.activation_code.is_string() &&
        p.mode == "AUTO") {
        StepScope step(job.steps(), "turbo selection");
        try {
            const AiSelection ai = select_ramps_with_ai(
                job, p.activation_code.get<std::string>(), curve, s.sample_indices, s.is_cut, s.fps,
                s.total_frames, p.slow_intensity,
                p.fast_intensity.is_null() ? p.slow_intensity : p.fast_intensity, p.contrast,
                p.alternate_rhythm);
            s.peaks = ai.slow;
            s.ai_fast_segments = ai.fast;
            s.credits_remaining = ai.credits_remaining.value_or(Json(nullptr));
            s.used_ai = true;
            return s;
        } catch (const BackendError&) {
            // Turbo is a bonus: any backend trouble silently gives the local choice.
        }
    }

    StepScope step(job.steps(), "local selection");
    const bool on_the_beat = preset.mode == "MUSIC" && p.al_pulso;
    std::optional<std::vector<double>> onset;
    std::optional<OnsetTrack> track;
    if (on_the_beat) {
        track = source_range_onset_track(job, p);
        if (track) onset = onset_curve_on_grid(*track, s.sample_indices, s.fps);
    } else if (preset.mode == "MUSIC") {
        onset = source_range_onsets(job, p, s);
    }
    const LocalSelection local = select_local_peaks(preset, window, curve, uniformity,
                                                    s.sample_indices, s.is_cut, s.fps, onset);
    if (local.peaks.empty()) throw ApplyError(MSG_NO_MOMENT);
    s.peaks = local.peaks;
    s.no_audio_fallback = local.no_audio_fallback;
    if (on_the_beat) {
        s.beats.emplace();
        if (track && !local.no_audio_fallback) {
            StepScope beats_step(job.steps(), "lock cores to beats");
            *s.beats = track_beats(*track).beats;
            s.peaks = lock_to_beats(s.peaks, *s.beats, s.fps, s.shot_ranges);
        }
    }
    return s;
}

}  // namespace

std::optional<FrameRange> clamp_to_clip(const FrameRange& r, long long total_frames,
                                        MarkerClamps& clamps) {
    if (r.start >= total_frames || r.end <= 0) {
        clamps.dropped = true;
        return std::nullopt;
    }
    if (r.start < 0) clamps.cut_at_start = true;
    if (r.end > total_frames) clamps.cut_at_end = true;
    return FrameRange{std::max(0LL, r.start), std::min(r.end, total_frames)};
}

bool is_manual(const RampJobParams& p) {
    return p.manual_start_pct && p.manual_end_pct;
}

PeakSelection select_peaks(JobContext& job, const RampJobParams& p, const AnalysisInput& input,
                           const StageEnds& stages) {
    const bool manual = is_manual(p);
    if (manual || p.marker_slow_ranges) {
        return select_from_user(job, p, input, manual, stages);
    }
    return select_by_analysis(job, p, input, stages);
}

}  // namespace brindo
