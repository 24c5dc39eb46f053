/*
 * Describes a planned or rendered job as JSON and as short notices. The plan knows the ramps in
 * seconds of the trimmed clip, while the assembly result knows where each piece landed in the
 * output; ramp_indices ties a piece to its ramp, and ramp_input_starts tells where in the clip it
 * began. Spans and speed curves are found by integrating a ramp's speed function from that start.
 * The lists of the result that describe ramp pieces run in parallel and must keep the same length
 * and order.
 */
#include "engine/jobs/ramp_job_internal.hpp"

#include <algorithm>
#include <cmath>

#include "engine/render/speed_curves.hpp"

namespace brindo {
namespace {

Json seconds_span(double start, double end) {
    Json span = Json::object();
    span["start_seconds"] = start;
    span["end_seconds"] = end;
    return span;
}

}  // namespace

// The vetoes are read per rendered piece, whereas the marker flags come from the plan and cover
// slow and fast ranges together, so several cut ranges still give one sentence.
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
    // The same condition under which plan_ramp_job looks for alternate-rhythm stretches. If one
    // changes, the other must follow, or the notice will speak of a search that was not made.
    const bool looked_for_dull = p.alternate_rhythm && !is_manual(p) && !p.marker_slow_ranges;
    if (looked_for_dull && plan.fast_segments.empty()) {
        notices.emplace_back("No se encontro ningun tramo quieto para acelerar");
    }
    // Concerns slow motion only, so it is left out when the cores are fast bursts or when no ramp
    // was rendered.
    if (s.variable_frame_rate && !plan.ramps_are_fast && !rendered.ramp_spans.empty()) {
        notices.emplace_back(
            "El clip tiene cuadros de duracion variable: la camara lenta puede verse "
            "entrecortada");
    }
    // Pieces may come in render order, so vetoes are paired with their plan index and sorted.
    // Pieces of ramps 2 and 0 are then told as "La rampa 1" followed by "La rampa 3", counted from
    // one for the user.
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
            // Takes in every remaining veto; `none` was filtered out when the list was built.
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
    // Times are made relative to the piece's real start in the clip. With t0 at 2.0 s, an actual
    // start at 2.4 s and t1 at 3.0 s, l1 is 0.6 and not 1.0.
    const double l1 = r.t1 - origin, l2 = r.t2 - origin, l3 = r.t3 - origin, l4 = r.t4 - origin;
    // Marker bounds are the user's own, so the span covers exactly t1 to t4, carried into output
    // time through the ramp's curve. Other ramps are reported from the end of the slowdown to the
    // end of the piece.
    if (marker) {
        const SpeedFn fn = make_speed_fn(l1, l2, l3, l4, plan.slow_speed, plan.fast_speed, r.curve);
        return seconds_span(piece.start + _integrate_output_duration(fn, 0, l1),
                            piece.start + _integrate_output_duration(fn, 0, l4));
    }
    // Without a speed-up around the core there is no fast lead-in to leave out, so the whole piece
    // counts as the ramp.
    if (!(plan.fast_speed > 1.0)) return seconds_span(piece.start, piece.end);
    const SpeedFn fn = make_speed_fn(l1, l2, l3, l4, plan.slow_speed, plan.fast_speed);
    // Output time is clip time divided by speed, so 0.6 s of lead-in at speed 3 takes 0.2 s. A
    // piece that starts after t1 has no lead-in left.
    const double lead_in = std::max(0.0, l1) / plan.fast_speed;
    const double down = _integrate_output_duration(fn, l1, l2);
    // Leaves at least 0.1 s of span: in a piece of 0.5 s, an offset of 0.5 is cut to 0.4. A piece
    // shorter than 0.1 s is reported whole, from its start.
    const double offset = std::min(lead_in + down, std::max(0.0, piece.end - piece.start - 0.1));
    return seconds_span(piece.start + offset, piece.end);
}

}  // namespace

namespace {

// Points of a ramp piece's speed curve: enough for its shape to read as a curve when drawn.
constexpr int SPEED_CURVE_POINTS_PER_RAMP = 32;

// Rounds to the nearest ten-thousandth: 1.23456 becomes 1.2346.
double four_decimals(double x) {
    return std::nearbyint(x * 1e4) / 1e4;
}

// The output's speed over output seconds as a polyline of [seconds, speed] points: each
// rendered ramp piece sampled along its own speed function (the same one its span comes from),
// each fast stretch flat at its speed, and 1.0 in between, from 0 to the output's end.
Json speed_over_output(const RampJobPlan& planned, const MultiRampResult& rendered) {
    const RenderPlan& plan = planned.plan;
    struct Section {
        double start;
        double end;
        std::vector<std::pair<double, double>> points;
    };
    std::vector<Section> sections;
    for (std::size_t k = 0; k < rendered.ramp_spans.size(); ++k) {
        const Ramp& r = plan.ramps.at(static_cast<std::size_t>(rendered.ramp_indices.at(k)));
        const OutputSpan piece = rendered.ramp_spans[k];
        // The later of the planned start and the real one; the frames before it went to an earlier
        // piece, and counting them would push this curve too far along the output.
        const double origin = std::max(r.t0, rendered.ramp_input_starts.at(k));
        const SpeedFn fn = make_speed_fn(r.t1 - origin, r.t2 - origin, r.t3 - origin, r.t4 - origin,
                                         plan.slow_speed, plan.fast_speed, r.curve);
        const double length = std::max(0.0, r.t5 - origin);
        Section section{piece.start, piece.end, {}};
        for (const double u : linspace(0.0, length, SPEED_CURVE_POINTS_PER_RAMP)) {
            // Samples are evenly spaced in clip time, so in output time they spread out where the
            // ramp is slow. The cap stops the integral from running past the end of the piece and
            // into the next section.
            const double t =
                std::min(piece.end, piece.start + _integrate_output_duration(fn, 0, u));
            section.points.emplace_back(t, fn(u));
        }
        sections.push_back(std::move(section));
    }
    for (std::size_t k = 0; k < rendered.fast_spans.size(); ++k) {
        const OutputSpan f = rendered.fast_spans[k];
        sections.push_back(
            {f.start,
             f.end,
             {{f.start, planned.segment_fast_speed}, {f.end, planned.segment_fast_speed}}});
    }
    // Ramps and fast stretches were gathered separately and have to be in time order before the
    // gaps between them can be filled.
    std::stable_sort(sections.begin(), sections.end(),
                     [](const Section& a, const Section& b) { return a.start < b.start; });
    Json curve = Json::array();
    const auto point = [&curve](double t, double speed) {
        curve.push_back(Json::array({four_decimals(t), four_decimals(speed)}));
    };
    double cursor = 0;
    for (const Section& section : sections) {
        // A gap becomes a flat line at normal speed. In a 10 s output with one ramp from 2 to 5 s,
        // the points are 0 and 2 at 1.0, then the ramp's samples, then 5 and 10 at 1.0.
        if (section.start > cursor) {
            point(cursor, 1.0);
            point(section.start, 1.0);
        }
        for (const auto& [t, speed] : section.points)
            point(t, speed);
        // Never moves back, so a section that ends inside an earlier one does not open a false
        // gap.
        cursor = std::max(cursor, section.end);
    }
    // Closes the line at the output's end. The check for an empty curve gives even an output of
    // zero length its two points, so a drawing always has a line.
    if (rendered.output_seconds > cursor || curve.empty()) {
        point(cursor, 1.0);
        point(std::max(cursor, rendered.output_seconds), 1.0);
    }
    return curve;
}

}  // namespace

Json ramp_job_detail(const PeakSelection& s, const RampJobPlan& planned,
                     const MultiRampResult& rendered) {
    const RenderPlan& plan = planned.plan;
    const auto frame_of = [&s](double seconds) {
        return static_cast<long long>(std::nearbyint(seconds * s.fps));
    };
    Json cuts = Json::array();
    // A cut is the first frame of each shot but the first, which merely begins the clip: shots 0
    // to 40 and 40 to 100 give the single cut 40.
    for (std::size_t k = 1; k < s.shot_ranges.size(); ++k)
        cuts.push_back(s.shot_ranges[k].start);
    Json ramps = Json::array();
    for (const Ramp& r : plan.ramps) {
        Json ramp = Json::object();
        ramp["t0"] = frame_of(r.t0);
        ramp["t1"] = frame_of(r.t1);
        ramp["t2"] = frame_of(r.t2);
        ramp["t3"] = frame_of(r.t3);
        ramp["t4"] = frame_of(r.t4);
        ramp["t5"] = frame_of(r.t5);
        ramp["slow_speed"] = plan.slow_speed;
        ramp["fast_speed"] = plan.fast_speed;
        ramp["curve"] = r.curve;
        ramps.push_back(std::move(ramp));
    }
    Json fast = Json::array();
    for (const FrameRange& f : planned.fast_segments) {
        Json segment = Json::object();
        segment["start_frame"] = f.start;
        segment["end_frame"] = f.end;
        segment["speed"] = planned.segment_fast_speed;
        fast.push_back(std::move(segment));
    }
    Json detail = Json::object();
    detail["fps"] = s.fps;
    detail["total_frames"] = s.total_frames;
    // Sample frames mean something only beside their motion values, so without a motion curve this
    // list is reported empty too, even if the selection holds indices.
    detail["sample_frames"] = s.raw_curve.empty() ? Json::array() : Json(s.sample_indices);
    detail["motion"] = s.raw_curve.empty() ? Json::array() : Json(s.raw_curve);
    detail["cut_frames"] = std::move(cuts);
    detail["ramps"] = std::move(ramps);
    detail["fast_segments"] = std::move(fast);
    detail["output_seconds"] = rendered.output_seconds;
    detail["speed_curve"] = speed_over_output(planned, rendered);
    // The key is there whenever beats were looked for, with an empty list if none were found, and
    // missing otherwise.
    if (s.beats) {
        Json beats = Json::array();
        for (const double b : *s.beats)
            beats.push_back(frame_of(b));
        detail["pulsos"] = std::move(beats);
    }
    return detail;
}

// Spans are collected with a sort key beside them, the plan index for ramps and the output start
// for fast parts, then ordered, and the keys are dropped when the JSON arrays are filled.
Json report_ramp_job(const RampJobParams& p, const PeakSelection& s, const RampJobPlan& planned,
                     const MultiRampResult& rendered, const Json& render_path) {
    const RenderPlan& plan = planned.plan;
    const bool marker = p.marker_slow_ranges.has_value();
    // With contrast, the sped-up parts around each core are listed as fast segments as well, but
    // only if they really run faster than normal.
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
            // The lead-in shrinks when the piece started late; the lead-out is taken whole from t4
            // to t5. At speed 3, 0.6 s of clip lasts 0.2 s and is listed, while 0.3 s lasts 0.1 s,
            // below the visible minimum, and is skipped.
            const double lead_in = std::max(0.0, r.t1 - origin) / plan.fast_speed;
            const double lead_out = (r.t5 - r.t4) / plan.fast_speed;
            if (lead_in >= MIN_VISIBLE_FAST_SECONDS) {
                lead_spans.emplace_back(piece.start,
                                        seconds_span(piece.start, piece.start + lead_in));
            }
            if (lead_out >= MIN_VISIBLE_FAST_SECONDS) {
                // Measured back from the end of the piece, so the duration of the slow core need
                // not be known here.
                lead_spans.emplace_back(piece.end - lead_out,
                                        seconds_span(piece.end - lead_out, piece.end));
            }
        }
    }
    if (leads) {
        fast_spans.insert(fast_spans.end(), lead_spans.begin(), lead_spans.end());
        // The lead spans were appended after all the fast stretches, so the merged list has to be
        // put back in output order.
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
    if (p.detalle) result["detalle"] = ramp_job_detail(s, planned, rendered);
    if (std::vector<std::string> notices = ramp_job_notices(p, s, planned, rendered);
        !notices.empty()) {
        result["avisos"] = std::move(notices);
    }
    return result;
}

}  // namespace brindo
