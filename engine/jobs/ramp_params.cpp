#include "engine/jobs/ramp_job.hpp"

#include <algorithm>

#include "engine/base/json_text.hpp"
#include "engine/jobs/clip_audio.hpp"
#include "engine/jobs/job_common.hpp"

namespace brindo {
namespace {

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


}  // namespace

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

}  // namespace brindo
