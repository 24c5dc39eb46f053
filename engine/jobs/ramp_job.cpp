#include "engine/jobs/ramp_job.hpp"

#include <algorithm>
#include <cmath>
#include <future>

#include "engine/analysis/analysis.hpp"
#include "engine/analysis/finders.hpp"
#include "engine/analysis/onsets.hpp"
#include "engine/analysis/presets.hpp"
#include "engine/base/json_text.hpp"
#include "engine/base/steps.hpp"
#include "engine/jobs/clip_audio.hpp"
#include "engine/jobs/job_common.hpp"
#include "engine/jobs/output_check.hpp"
#include "engine/jobs/ramp_job_internal.hpp"
#include "engine/render/assembly.hpp"
#include "engine/render/render_plan.hpp"
#include "engine/render/speed_curves.hpp"
#include "engine/selection/ai_ramp_selector.hpp"
#include "engine/selection/backend_client.hpp"
#include "engine/sys/job_progress.hpp"
#include "engine/sys/live_registry.hpp"
#include "engine/sys/media_probe.hpp"
#include "engine/sys/temp_files.hpp"

namespace brindo {
namespace fs = std::filesystem;

namespace {

// Where each stage of the job ends, as a fraction of the whole job. The render dominates; the
// analysis decodes every frame once, about what the trim costs in encoding.
constexpr double TRIM_END = 0.10;
constexpr double ANALYSIS_END = 0.35;
constexpr double CHOICE_END = 0.37;
constexpr double RENDER_END = 0.96;
constexpr double JOIN_END = 0.995;

std::optional<double> optional_number(const Json& body, const char* name) {
    const Json value = optional_field(body, name);
    if (value.is_null()) return std::nullopt;
    return number_value(value, name);
}

Json optional_number_json(const Json& body, const char* name) {
    const Json value = optional_field(body, name);
    if (!value.is_null()) number_value(value, name);
    return value;
}

std::optional<std::vector<FrameRange>> optional_ranges(const Json& body, const char* name) {
    const Json value = optional_field(body, name);
    if (value.is_null()) return std::nullopt;
    const std::string what = std::string(name) + " must be an array of [start, end] frame pairs";
    if (!value.is_array()) throw std::invalid_argument(what);
    std::vector<FrameRange> ranges;
    for (const Json& pair : value) {
        if (!pair.is_array() || pair.size() != 2 || !pair[0].is_number() || !pair[1].is_number()) {
            throw std::invalid_argument(what);
        }
        // Frame numbers are whole; a fractional one is truncated like every frame conversion.
        const auto start = static_cast<long long>(pair[0].get<double>());
        const auto end = static_cast<long long>(pair[1].get<double>());
        ranges.push_back({start, std::max(end, start + 1)});
    }
    return ranges;
}

void require_usable_rate(double fps) {
    if (!(fps > 0) || !std::isfinite(fps)) {
        throw std::domain_error("the trimmed clip reports no usable frame rate");
    }
}

// A marker range (or a Turbo fast segment) cut to the frames the trimmed clip has, or absent
// when it lies wholly outside them: frames past the clip's end would be rendered as nothing,
// yet reported as seconds past the end of the file. What was cut is noted in `clamps`.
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

// Manual and marker modes only need shot boundaries: the cheap cut pass.
PeakSelection select_from_user(const RampJobParams& p, const std::string& trimmed, bool manual) {
    StepScope step("cut analysis");
    enter_stage(JobStage::analysing, TRIM_END, ANALYSIS_END);
    const CutAnalysis cuts = compute_cut_flags(trimmed);
    enter_stage(JobStage::choosing, ANALYSIS_END, CHOICE_END);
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
std::optional<std::vector<double>> source_range_onsets(const RampJobParams& p,
                                                       const PeakSelection& s) {
    StepScope step("audio onsets");
    const SecondsRange range =
        frames_to_seconds(p.source_start_frame, p.source_end_frame, p.source_fps);
    return onset_curve_of_range(p.clip_file_path.get<std::string>(), range.start, range.duration,
                                s.sample_indices, s.fps);
}

PeakSelection select_by_analysis(const RampJobParams& p, const std::string& trimmed) {
    MotionAnalysis analysis;
    {
        StepScope step("motion analysis");
        enter_stage(JobStage::analysing, TRIM_END, ANALYSIS_END);
        analysis = compute_motion_curve(trimmed);
        enter_stage(JobStage::choosing, ANALYSIS_END, CHOICE_END);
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
        StepScope step("turbo selection");
        try {
            const AiSelection ai = select_ramps_with_ai(
                p.activation_code.get<std::string>(), curve, s.sample_indices, s.is_cut, s.fps,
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

    StepScope step("local selection");
    std::optional<std::vector<double>> onset;
    if (preset.mode == "MUSIC") onset = source_range_onsets(p, s);
    const LocalSelection local = select_local_peaks(preset, window, curve, uniformity,
                                                    s.sample_indices, s.is_cut, s.fps, onset);
    if (local.peaks.empty()) throw ApplyError(MSG_NO_MOMENT);
    s.peaks = local.peaks;
    s.no_audio_fallback = local.no_audio_fallback;
    return s;
}

bool is_manual(const RampJobParams& p) {
    return p.manual_start_pct && p.manual_end_pct;
}

Json seconds_span(double start, double end) {
    Json span = Json::object();
    span["start_seconds"] = start;
    span["end_seconds"] = end;
    return span;
}

}  // namespace

PeakSelection select_peaks(const RampJobParams& p, const std::string& trimmed_path) {
    const bool manual = is_manual(p);
    if (manual || p.marker_slow_ranges) return select_from_user(p, trimmed_path, manual);
    return select_by_analysis(p, trimmed_path);
}

RampJobParams ramp_params_from_body(const Json& body) {
    RampJobParams p;
    p.clip_file_path = required_field(body, "clip_file_path");
    const Json& start = required_field(body, "source_start_frame");
    const Json& end = required_field(body, "source_end_frame");
    const Json& fps = required_field(body, "source_fps");
    const Json& slow = required_field(body, "slow_intensity");
    const Json& smoothness = required_field(body, "smoothness");
    p.source_start_frame = number_value(start, "source_start_frame");
    p.source_end_frame = number_value(end, "source_end_frame");
    p.source_fps = number_value(fps, "source_fps");
    number_value(slow, "slow_intensity");
    p.slow_intensity = slow;
    p.smoothness = number_value(smoothness, "smoothness");

    p.contrast = json_truthy(optional_field(body, "contrast"));
    p.manual_start_pct = optional_number(body, "manual_start_pct");
    p.manual_end_pct = optional_number(body, "manual_end_pct");
    p.custom_name = optional_field(body, "custom_name");
    p.alternate_rhythm = json_truthy(optional_field(body, "alternate_rhythm"));
    p.fast_intensity = optional_number_json(body, "fast_intensity");
    p.turbo = json_truthy(optional_field(body, "turbo"));
    p.activation_code = optional_field(body, "activation_code");
    if (const auto it = body.find("mode"); it != body.end()) {
        p.mode =
            it->is_string() ? std::optional<std::string>(it->get<std::string>()) : std::nullopt;
    }
    p.marker_slow_ranges = optional_ranges(body, "marker_slow_ranges");
    p.marker_fast_ranges = optional_ranges(body, "marker_fast_ranges");
    if (const Json curves = optional_field(body, "ramp_curves"); !curves.is_null()) {
        if (!curves.is_array()) throw std::invalid_argument("ramp_curves must be an array");
        p.ramp_curves.emplace();
        for (const Json& c : curves) {
            p.ramp_curves->push_back(c.is_string() ? c.get<std::string>() : to_json_line(c));
        }
    }
    p.solo_plan = json_truthy(optional_field(body, "solo_plan"));
    p.audio = wants_audio(body);
    return p;
}

RampJobPlan plan_ramp_job(const RampJobParams& p, const PeakSelection& s) {
    const bool manual = is_manual(p);
    const bool marker = p.marker_slow_ranges.has_value();
    const double slow = p.slow_intensity.get<double>();
    const double fast_intensity =
        p.fast_intensity.is_null() ? slow : p.fast_intensity.get<double>();
    RampJobPlan out;
    out.ramps_are_fast = !marker && slow == 0 && fast_intensity > 0;

    MultiPlanOptions plan_options;
    plan_options.contrast = p.contrast;
    if (!p.fast_intensity.is_null()) plan_options.fast_intensity = fast_intensity;
    plan_options.shot_ranges = s.shot_ranges;
    if (marker) plan_options.curves = s.marker_curves ? s.marker_curves : p.ramp_curves;
    plan_options.markers_are_bounds = marker;
    if (out.ramps_are_fast) plan_options.core_speed_override = fast_speed_of(fast_intensity);
    out.plan =
        build_multi_render_plan(s.total_frames, s.fps, s.peaks, slow, p.smoothness, plan_options);

    if (p.alternate_rhythm && !manual && !marker) {
        if (s.used_ai) {
            MarkerClamps not_markers;  // the model's choices, not the user's: nothing to tell
            for (const FrameRange& r : s.ai_fast_segments) {
                if (const auto kept = clamp_to_clip(r, s.total_frames, not_markers))
                    out.fast_segments.push_back(*kept);
            }
        } else {
            std::vector<FrameRange> excluded;
            for (const Ramp& r : out.plan.ramps) {
                excluded.push_back(
                    {std::max(0LL, static_cast<long long>(std::nearbyint(r.t1 * s.fps))),
                     std::min(s.total_frames,
                              static_cast<long long>(std::nearbyint(r.t4 * s.fps)))});
            }
            StepScope step("low-motion stretches");
            out.fast_segments =
                find_fast_segments(s.raw_curve, s.sample_indices, s.is_cut, s.fps, excluded);
        }
    }
    const bool marker_fast = p.marker_fast_ranges && !p.marker_fast_ranges->empty();
    out.marker_clamps = s.marker_clamps;
    if (marker_fast) {
        for (const FrameRange& r : *p.marker_fast_ranges) {
            if (const auto kept = clamp_to_clip(r, s.total_frames, out.marker_clamps))
                out.fast_segments.push_back(*kept);
        }
    }
    out.segment_fast_speed =
        p.alternate_rhythm || marker_fast ? fast_speed_of(fast_intensity) : 1.0;
    return out;
}

namespace {

MultiRampOptions assembly_options(const RampJobPlan& plan) {
    MultiRampOptions options;
    options.fast_segments = plan.fast_segments;
    options.segment_fast_speed = plan.segment_fast_speed;
    return options;
}

}  // namespace

MultiRampResult render_ramp_job(const std::string& trimmed_path, const PeakSelection& s,
                                const RampJobPlan& plan, const std::string& output_path,
                                bool measure_segments) {
    StepScope step("render");
    enter_stage(JobStage::rendering, CHOICE_END, RENDER_END);
    MultiRampOptions options = assembly_options(plan);
    options.measure_segments = measure_segments;
    options.before_join = [] { enter_stage(JobStage::joining, RENDER_END, JOIN_END); };
    return render_multi_ramp(trimmed_path, s.total_frames, s.fps, plan.plan.ramps,
                             plan.plan.slow_speed, plan.plan.fast_speed, output_path, options);
}

MultiRampResult plan_ramp_render(const std::string& trimmed_path, const PeakSelection& s,
                                 const RampJobPlan& plan) {
    StepScope step("plan render");
    MultiRampOptions options = assembly_options(plan);
    options.plan_only = true;
    return render_multi_ramp(trimmed_path, s.total_frames, s.fps, plan.plan.ramps,
                             plan.plan.slow_speed, plan.plan.fast_speed, "", options);
}

std::vector<std::string> ramp_job_notices(const RampJobParams& p, const PeakSelection& s,
                                          const RampJobPlan& plan,
                                          const MultiRampResult& rendered) {
    std::vector<std::string> notices;
    if (plan.marker_clamps.cut_at_start) {
        notices.emplace_back("Un rango de marcadores se recorto al principio del clip");
    }
    if (plan.marker_clamps.cut_at_end) {
        notices.emplace_back("Un rango de marcadores se recorto al final del clip");
    }
    if (plan.marker_clamps.dropped) {
        notices.emplace_back("Un rango de marcadores quedo fuera del clip y no se uso");
    }
    const bool looked_for_dull = p.alternate_rhythm && !is_manual(p) && !p.marker_slow_ranges;
    if (looked_for_dull && plan.fast_segments.empty()) {
        notices.emplace_back("No se encontro ningun tramo quieto para acelerar");
    }
    if (s.variable_frame_rate && !plan.ramps_are_fast && !rendered.ramp_spans.empty()) {
        notices.emplace_back(
            "El clip tiene cuadros de duracion variable: la camara lenta puede verse "
            "entrecortada");
    }
    std::vector<std::pair<int, InterpolationVeto>> vetoed;
    for (std::size_t k = 0; k < rendered.ramp_vetoes.size(); ++k) {
        if (rendered.ramp_vetoes[k] != InterpolationVeto::none) {
            vetoed.emplace_back(rendered.ramp_indices.at(k), rendered.ramp_vetoes[k]);
        }
    }
    std::sort(vetoed.begin(), vetoed.end());
    for (const auto& [index, veto] : vetoed) {
        const std::string ramp = "La rampa " + std::to_string(index + 1);
        switch (veto) {
            case InterpolationVeto::not_allowed:
                notices.push_back(ramp + " cruza un corte: se renderizo sin interpolacion");
                break;
            case InterpolationVeto::too_few_frames:
                notices.push_back(ramp +
                                  " dura muy pocos cuadros para interpolar: se renderizo sin "
                                  "interpolacion");
                break;
            default:
                notices.push_back(ramp +
                                  " tiene demasiado movimiento para interpolar: se renderizo "
                                  "sin interpolacion");
        }
    }
    return notices;
}

namespace {

// Where the slow part of one rendered ramp piece lies. Each piece reports its plan ramp and
// where it really started, which is later than t0 when an earlier piece overlapped it.
Json ramp_piece_span(const Ramp& r, const RenderPlan& plan, double origin, OutputSpan piece,
                     bool marker) {
    const double l1 = r.t1 - origin, l2 = r.t2 - origin, l3 = r.t3 - origin, l4 = r.t4 - origin;
    if (marker) {
        const SpeedFn fn = make_speed_fn(l1, l2, l3, l4, plan.slow_speed, plan.fast_speed, r.curve);
        return seconds_span(piece.start + _integrate_output_duration(fn, 0, l1),
                            piece.start + _integrate_output_duration(fn, 0, l4));
    }
    if (!(plan.fast_speed > 1.0)) return seconds_span(piece.start, piece.end);
    const SpeedFn fn = make_speed_fn(l1, l2, l3, l4, plan.slow_speed, plan.fast_speed);
    const double lead_in = std::max(0.0, l1) / plan.fast_speed;
    const double down = _integrate_output_duration(fn, l1, l2);
    const double offset = std::min(lead_in + down, std::max(0.0, piece.end - piece.start - 0.1));
    return seconds_span(piece.start + offset, piece.end);
}

}  // namespace

Json report_ramp_job(const RampJobParams& p, const PeakSelection& s, const RampJobPlan& planned,
                     const MultiRampResult& rendered, const Json& render_path) {
    const RenderPlan& plan = planned.plan;
    const bool marker = p.marker_slow_ranges.has_value();
    const bool leads = p.contrast && plan.fast_speed > 1.0;
    std::vector<std::pair<int, Json>> ramp_spans;
    std::vector<std::pair<double, Json>> fast_spans;
    for (const OutputSpan& f : rendered.fast_spans) {
        fast_spans.emplace_back(f.start, seconds_span(f.start, f.end));
    }
    std::vector<std::pair<double, Json>> lead_spans;
    for (std::size_t k = 0; k < rendered.ramp_spans.size(); ++k) {
        const int plan_index = rendered.ramp_indices.at(k);
        const Ramp& r = plan.ramps.at(static_cast<std::size_t>(plan_index));
        const OutputSpan piece = rendered.ramp_spans[k];
        const double origin = std::max(r.t0, rendered.ramp_input_starts.at(k));
        ramp_spans.emplace_back(plan_index, ramp_piece_span(r, plan, origin, piece, marker));
        if (leads) {
            const double lead_in = std::max(0.0, r.t1 - origin) / plan.fast_speed;
            const double lead_out = (r.t5 - r.t4) / plan.fast_speed;
            if (lead_in >= MIN_VISIBLE_FAST_SECONDS) {
                lead_spans.emplace_back(piece.start,
                                        seconds_span(piece.start, piece.start + lead_in));
            }
            if (lead_out >= MIN_VISIBLE_FAST_SECONDS) {
                lead_spans.emplace_back(piece.end - lead_out,
                                        seconds_span(piece.end - lead_out, piece.end));
            }
        }
    }
    if (leads) {
        fast_spans.insert(fast_spans.end(), lead_spans.begin(), lead_spans.end());
        std::stable_sort(fast_spans.begin(), fast_spans.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    // Ramps are reported in plan order (the order markers were received), not render order.
    std::stable_sort(ramp_spans.begin(), ramp_spans.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    Json ramps_json = Json::array();
    for (auto& [index, span] : ramp_spans)
        ramps_json.push_back(std::move(span));
    Json fast_json = Json::array();
    for (auto& [start, span] : fast_spans)
        fast_json.push_back(std::move(span));

    Json result = Json::object();
    result["render_path"] = render_path;
    result["ramps"] = std::move(ramps_json);
    result["ramps_are_fast"] = planned.ramps_are_fast;
    result["fast_segments"] = std::move(fast_json);
    result["used_ai"] = s.used_ai;
    result["credits_remaining"] = s.credits_remaining;
    result["no_audio_fallback"] = s.no_audio_fallback;
    result["sharp_slow_fallback"] = rendered.any_sharp_fallback;
    if (std::vector<std::string> notices = ramp_job_notices(p, s, planned, rendered);
        !notices.empty()) {
        result["avisos"] = std::move(notices);
    }
    return result;
}

Json generate_ramp_for_clip(const RampJobParams& p) {
    StepScope job_step("ramp job");
    const std::string clip_path = clip_path_text(p.clip_file_path);
    // A plan writes no file, so it reserves no output name.
    std::optional<OutputReservation> output;
    if (!p.solo_plan) {
        StepScope naming("make output name");
        output.emplace(RENDERS_DIR(), "vimbal_", output_base(clip_path, p.custom_name));
    }
    if (is_manual(p) && !(*p.manual_end_pct > *p.manual_start_pct)) {
        throw ApplyError(MSG_MANUAL_RANGE);
    }
    TempFile trimmed(".mp4");
    require_local_file(clip_path);
    SecondsRange range;
    std::future<bool> frame_timing;
    {
        StepScope step("trim clip");
        range = frames_to_seconds(p.source_start_frame, p.source_end_frame, p.source_fps);
        // Frame numbers of the trimmed clip count from the range's start, and the encoder
        // would start a range before the media at the media's first frame instead: every
        // marker and span would land that many frames off.
        if (p.source_start_frame < 0) {
            throw JobFailure(MSG_RANGE_BEFORE_MEDIA,
                             "range starts before the media: source_start_frame " +
                                 format_double(p.source_start_frame));
        }
        // The source's frame timing is read while the trim encodes: both only read the source.
        frame_timing = std::async(std::launch::async, [job = current_job(), &clip_path, range] {
            const JobScope bound(job);
            return frame_durations_vary(clip_path, range.start, range.duration);
        });
        enter_stage(JobStage::trimming, 0.0, TRIM_END);
        const CountedWork work(range.duration);
        ProcessResult run;
        try {
            run = _trim_clip_to_file(clip_path, p.source_start_frame, p.source_end_frame,
                                     p.source_fps, trimmed.text());
        } catch (const ProcessError& e) {
            throw_encoder_failure(clip_path, trimmed.path(), e, VideoRole::trimmed_clip,
                                  MSG_TRIM_FAILED);
        }
        // A trim the disk cut short must read as the disk error, not as a short clip. A
        // range without a whole frame is left to the "too short" messages.
        const double expected = available_seconds(clip_path, range.start, range.duration);
        if (expected * p.source_fps >= 1.0) {
            require_complete_trim(trimmed.path(), clip_path, range.start, range.duration, run.err);
        }
        // A range that starts at or past the media's end gives a clip without a single frame;
        // the user learns that the range, not the clip, is the trouble.
        if (expected <= 0.0 && !probe_stream_starts(trimmed.text()).video) {
            throw ApplyError(MSG_RANGE_OUTSIDE_MEDIA);
        }
    }
    PeakSelection selection = select_peaks(p, trimmed.text());
    {
        StepScope step("frame durations");
        selection.variable_frame_rate = frame_timing.get();
    }
    const RampJobPlan plan = plan_ramp_job(p, selection);
    if (p.solo_plan) {
        const MultiRampResult planned = plan_ramp_render(trimmed.text(), selection, plan);
        return report_ramp_job(p, selection, plan, planned, nullptr);
    }
    MultiRampResult rendered;
    try {
        rendered = render_ramp_job(trimmed.text(), selection, plan, output->text(), p.audio);
    } catch (const ProcessError& e) {
        throw_encoder_failure(trimmed.text(), output->path(), e, VideoRole::output,
                              MSG_RAMP_RENDER_FAILED);
    }
    {
        StepScope step("check output");
        try {
            require_good_video(output->path(), rendered.output_seconds, selection.fps,
                               rendered.join_log, VideoRole::output);
        } catch (const BrokenVideoError&) {
            output->discard();
            throw;
        }
    }
    if (p.audio) {
        // The trimmed clip has no sound: it comes from the same range of the source.
        add_clip_audio(*output, clip_path, range, audio_pieces_of(rendered.segments, selection.fps),
                       rendered.output_seconds, selection.fps);
    }
    Json result = report_ramp_job(p, selection, plan, rendered, output->text());
    output->commit();
    return result;
}

}  // namespace brindo
