/*
 * Turns a job's JSON body into RampJobParams. The required fields are fetched and converted first,
 * then a table of name and reader pairs is walked in order, each reader filling its own part of
 * the same struct. A field that is not given leaves its default or an absent value. Two kinds of
 * failure come out of here: std::invalid_argument for malformed ranges or curves, and ApplyError
 * with a user sentence for a bad choice of ramp sound or beat lock.
 */
#include "engine/jobs/ramp_job.hpp"
#include "engine/jobs/ramp_job_internal.hpp"

#include <algorithm>

#include "engine/base/json_text.hpp"
#include "engine/jobs/clip_audio.hpp"
#include "engine/jobs/job_common.hpp"

namespace brindo {
namespace {

// Null means not given and yields an absent value, so a given 0 stays distinct from no value at
// all.
std::optional<double> optional_number(const Json& body, const char* name) {
    const Json value = optional_field(body, name);
    if (value.is_null()) return std::nullopt;
    return number_value(value, name);
}

// number_value is called only for its type check. The JSON itself is returned, so the number keeps
// the form it arrived in and null still marks an absent field.
Json optional_number_json(const Json& body, const char* name) {
    const Json value = optional_field(body, name);
    if (!value.is_null()) number_value(value, name);
    return value;
}

// An empty array gives a present but empty list, which is not the same as an absent one:
// plan_ramp_job enters marker mode as soon as the slow list is present, while it ignores an empty
// fast list.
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
        // Every range holds at least one frame: [10.9, 12.7] becomes 10 to 12, while [10, 10] and
        // the reversed [20, 5] become 10 to 11 and 20 to 21.
        ranges.push_back({start, std::max(end, start + 1)});
    }
    return ranges;
}

}  // namespace

namespace {

// Looks in the body directly because an absent key and an explicit null differ here: the first
// keeps the default "AUTO", the second, like a number, clears the mode.
void read_mode(const Json& body, RampJobParams& p) {
    if (const auto it = body.find("mode"); it != body.end()) {
        p.mode =
            it->is_string() ? std::optional<std::string>(it->get<std::string>()) : std::nullopt;
    }
}

// Entries are kept one for one, even those that are not text, because a curve belongs to a marker
// ramp by its position. Skipping one would shift the shapes of all the ramps after it.
void read_curves(const Json& body, RampJobParams& p) {
    const Json curves = optional_field(body, "ramp_curves");
    if (curves.is_null()) return;
    if (!curves.is_array()) throw std::invalid_argument("ramp_curves must be an array");
    p.ramp_curves.emplace();
    for (const Json& c : curves) {
        p.ramp_curves->push_back(c.is_string() ? c.get<std::string>() : to_json_line(c));
    }
}

// Only the two exact words are accepted. Null keeps the default, silence.
void read_ramp_sound(const Json& body, RampJobParams& p) {
    const Json value = optional_field(body, "audio_rampas");
    if (value.is_null()) return;
    if (value == "silencio") {
        p.audio_rampas = RampSound::silence;
    } else if (value == "estirar") {
        p.audio_rampas = RampSound::stretch;
    } else {
        throw ApplyError(MSG_BAD_RAMP_SOUND);
    }
}

// Stricter than the other switches, which go by truthiness: 1 or "true" fails here with the user's
// sentence instead of counting as on.
void read_beat_lock(const Json& body, RampJobParams& p) {
    const Json value = optional_field(body, "al_pulso");
    if (value.is_null()) return;
    if (!value.is_boolean()) throw ApplyError(MSG_BAD_BEAT_LOCK);
    p.al_pulso = value.get<bool>();
}

// One entry of the table that both ramp_params_from_body and ramp_job_optional_fields walk, so a
// field added there is read and named together. The reader is a plain function pointer, so a
// lambda used for it cannot capture anything.
struct OptionalField {
    const char* name;
    void (*read)(const Json& body, RampJobParams& params);
};

// Read in this order, after the required fields; the names are the ones callers may send.
constexpr OptionalField OPTIONAL_FIELDS[] = {
    {"contrast", [](const Json& b,
                    RampJobParams& p) { p.contrast = json_truthy(optional_field(b, "contrast")); }},
    {"manual_start_pct",
     [](const Json& b, RampJobParams& p) {
         p.manual_start_pct = optional_number(b, "manual_start_pct");
     }},
    {"manual_end_pct",
     [](const Json& b, RampJobParams& p) {
         p.manual_end_pct = optional_number(b, "manual_end_pct");
     }},
    {"custom_name",
     [](const Json& b, RampJobParams& p) { p.custom_name = optional_field(b, "custom_name"); }},
    {"alternate_rhythm",
     [](const Json& b, RampJobParams& p) {
         p.alternate_rhythm = json_truthy(optional_field(b, "alternate_rhythm"));
     }},
    {"fast_intensity",
     [](const Json& b, RampJobParams& p) {
         p.fast_intensity = optional_number_json(b, "fast_intensity");
     }},
    {"turbo",
     [](const Json& b, RampJobParams& p) { p.turbo = json_truthy(optional_field(b, "turbo")); }},
    {"activation_code",
     [](const Json& b, RampJobParams& p) {
         p.activation_code = optional_field(b, "activation_code");
     }},
    {"mode", read_mode},
    {"marker_slow_ranges",
     [](const Json& b, RampJobParams& p) {
         p.marker_slow_ranges = optional_ranges(b, "marker_slow_ranges");
     }},
    {"marker_fast_ranges",
     [](const Json& b, RampJobParams& p) {
         p.marker_fast_ranges = optional_ranges(b, "marker_fast_ranges");
     }},
    {"ramp_curves", read_curves},
    {"solo_plan",
     [](const Json& b, RampJobParams& p) {
         p.solo_plan = json_truthy(optional_field(b, "solo_plan"));
     }},
    {"audio", [](const Json& b, RampJobParams& p) { p.audio = wants_audio(b); }},
    {"detalle", [](const Json& b,
                   RampJobParams& p) { p.detalle = json_truthy(optional_field(b, "detalle")); }},
    {"exportar",
     [](const Json& b, RampJobParams& p) {
         p.exportar = timeline_formats_from(optional_field(b, "exportar"));
     }},
    {"audio_rampas", read_ramp_sound},
    {"al_pulso", read_beat_lock},
};

}  // namespace

// The list is built from the table on the first call and lives until the program ends, so callers
// may hold on to the reference.
const std::vector<std::string>& ramp_job_optional_fields() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> all;
        for (const OptionalField& field : OPTIONAL_FIELDS)
            all.emplace_back(field.name);
        return all;
    }();
    return names;
}

// All six required fields are fetched before any is converted, so a missing "smoothness" is
// reported ahead of a "source_start_frame" of the wrong type. Optional fields are reached only
// when the required ones are sound.
RampJobParams ramp_params_from_body(const Json& body) {
    RampJobParams p;
    p.clip_file_path = required_field(body, RAMP_JOB_REQUIRED_FIELDS[0]);
    const Json& start = required_field(body, RAMP_JOB_REQUIRED_FIELDS[1]);
    const Json& end = required_field(body, RAMP_JOB_REQUIRED_FIELDS[2]);
    const Json& fps = required_field(body, RAMP_JOB_REQUIRED_FIELDS[3]);
    const Json& slow = required_field(body, RAMP_JOB_REQUIRED_FIELDS[4]);
    const Json& smoothness = required_field(body, RAMP_JOB_REQUIRED_FIELDS[5]);
    p.source_start_frame = number_value(start, "source_start_frame");
    p.source_end_frame = number_value(end, "source_end_frame");
    p.source_fps = number_value(fps, "source_fps");
    // Checks the type and drops the converted number, since the field is stored as received.
    number_value(slow, "slow_intensity");
    p.slow_intensity = slow;
    p.smoothness = number_value(smoothness, "smoothness");
    for (const OptionalField& field : OPTIONAL_FIELDS)
        field.read(body, p);
    return p;
}

}  // namespace brindo
