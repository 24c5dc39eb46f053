/*
 * Lets a language model choose which stretches of a clip to slow down or speed up, among
 * candidates found by motion analysis. The candidates go out as numbered entries with times and
 * scores relative to their shot; the reply brings back only numbers, which are checked and turned
 * into the original frame ranges. The numbers are positions in the pools, so a pool must keep its
 * order from the request until the reply is read. Errors in the reply's structure are thrown to
 * the caller, while unusable ids are skipped.
 */
#include "engine/selection/ai_ramp_selector.hpp"

#include <algorithm>
#include <cstdint>

#include "engine/analysis/finders.hpp"

namespace brindo {

// Text sent to the model, so its wording affects the choices. The field names it mentions must
// match the keys selection_payload writes. The limits it asks for are also enforced on the reply
// by chosen_ranges.
const char* const SYSTEM_PROMPT =
    "Sos un editor de video experto y estas ayudando a un plug-in de DaVinci Resolve a decidir "
    "automaticamente donde poner rampas de velocidad en un clip: camara lenta en los momentos "
    "que REALMENTE vale la pena destacar y, cuando corresponda, camara rapida en los tramos "
    "aburridos o estaticos. Vas a recibir una lista de CANDIDATOS que ya encontro un analisis de "
    "movimiento real del video (flujo optico): no inventes tiempos nuevos y elegi SOLO entre los "
    "candidatos dados, por su id. El relative_score de cada candidato te dice cuantas veces por "
    "encima del promedio de SU PROPIO plano, no del video entero, se destaca ese momento; por "
    "eso un plano tranquilo, como una entrevista, puede tener un candidato que vale la pena con "
    "un relative_score alto aunque tenga mucho menos movimiento absoluto que un plano de accion. "
    "No descartes un candidato solo porque viene de un plano con poco movimiento absoluto. "
    "Prioriza lo que de verdad sirve al ritmo del video: evita amontonar varias rampas muy "
    "juntas, deja que el video respire entre una rampa y la siguiente, y no elijas un candidato "
    "solo porque tiene el score mas alto si, mirando el contexto de los planos vecinos, ese "
    "momento no merece destacarse. Si alternate_rhythm es true, tomate la eleccion de "
    "fast_candidates con las MISMAS ganas que las rampas lentas, no como algo secundario u "
    "opcional: donde haya tramos de verdad estaticos o repetitivos entre las rampas lentas que "
    "elegiste, elegilos sin ser conservador, porque un video con varias rampas lentas suele "
    "ganar con una cantidad parecida de tramos rapidos que equilibren su ritmo. No es una regla "
    "rigida: manda el contenido real, y un tramo que no es realmente aburrido no se elige solo "
    "para llegar a un numero. Respeta SIEMPRE los maximos que te damos (max_slow_ramps, "
    "max_fast_segments).";

// Parsed during static initialisation, so a syntax error in the text throws before any request is
// made. The two property names are the keys select_ramps_with_ai reads back, and the tool's name
// must equal TOOL_NAME, or tool_input will not find the answer.
const Json TOOL_SCHEMA = Json::parse(R"json({
    "name": "select_ramps",
    "description": "Elegi los candidatos finales de camara lenta y, si corresponde, de camara rapida, de las listas slow_candidates/fast_candidates del mensaje del usuario.",
    "input_schema": {
        "type": "object",
        "properties": {
            "slow_ramp_ids": {
                "type": "array",
                "items": {"type": "integer"},
                "description": "ids de slow_candidates elegidos para camara lenta"
            },
            "fast_segment_ids": {
                "type": "array",
                "items": {"type": "integer"},
                "description": "ids de fast_candidates elegidos para camara rapida -- vacio si alternate_rhythm es false"
            }
        },
        "required": ["slow_ramp_ids", "fast_segment_ids"]
    }
})json");

namespace {

// Below this a shot counts as motionless and its candidates score 0, which avoids dividing by a
// mean of zero.
constexpr double MIN_SHOT_MEAN = 1e-9;
constexpr int SECONDS_DECIMALS = 2;
constexpr int SCORE_DECIMALS = 2;
constexpr int MOTION_DECIMALS = 3;

// Frame 100 at 30 fps becomes 3.33. fps must not be zero.
double seconds_of(long long frame, double fps) {
    return round_decimals(static_cast<double>(frame) / fps, SECONDS_DECIMALS);
}

// The payload: everything the model may judge by, as numbers.
Json selection_payload(const std::vector<FrameRange>& slow_pool,
                       const std::vector<FrameRange>& fast_pool, const std::vector<Shot>& shots,
                       const std::vector<double>& curve, const std::vector<int>& sample_indices,
                       double fps, long long total_frames, const Json& slow_intensity,
                       const Json& fast_intensity, bool contrast, bool alternate_rhythm,
                       int max_peaks, int max_fast_segments) {
    const auto spans = _shot_frame_ranges(shots, sample_indices);
    // Built once and used twice: shown to the model as "shots", and passed on as the divisor for
    // the scores, so both agree. It has one entry per span, in the same order, which lets one shot
    // index serve both.
    const Json summary = _shots_summary(shots, sample_indices, curve, fps);
    Json payload = Json::object();
    payload["clip_duration_seconds"] = seconds_of(total_frames, fps);
    payload["slow_intensity"] = slow_intensity;
    payload["fast_intensity"] = fast_intensity;
    payload["contrast"] = contrast;
    payload["alternate_rhythm"] = alternate_rhythm;
    payload["max_slow_ramps"] = max_peaks;
    // With the alternate rhythm off the model sees a limit of 0 and an empty candidate list, so it
    // has no fast ids to choose from.
    payload["max_fast_segments"] = alternate_rhythm ? max_fast_segments : 0;
    payload["shots"] = summary;
    payload["slow_candidates"] =
        _candidates_payload(slow_pool, spans, summary, curve, sample_indices, fps);
    payload["fast_candidates"] = alternate_rhythm ? _candidates_payload(fast_pool, spans, summary,
                                                                        curve, sample_indices, fps)
                                                  : Json::array();
    return payload;
}

// The input of the first "select_ramps" tool-use block, in the model's block order.
const Json& tool_input(const ModelReply& reply) {
    for (const Json& block : reply.content) {
        const auto type = block.find("type");
        const auto name = block.find("name");
        // Blocks lacking either field, or of another kind such as plain text, are passed over.
        if (type == block.end() || name == block.end()) continue;
        if (*type != "tool_use" || *name != TOOL_NAME) continue;
        const auto input = block.find("input");
        // Ends the search without trying later blocks: a call with no input is reported like no
        // call at all.
        if (input == block.end() || input->is_null()) break;
        if (!input->is_object()) {
            throw BackendError("La respuesta de select_ramps no es un objeto");
        }
        return *input;
    }
    throw BackendError(MSG_NO_TOOL_USE);
}

// The pool entries named by the ids under `key`, in the model's order, at most `limit`.
// Only JSON integers naming a pool position count; a repeated id counts each time.
std::vector<FrameRange> chosen_ranges(const Json& input, const char* key,
                                      const std::vector<FrameRange>& pool, int limit) {
    std::vector<FrameRange> chosen;
    // A missing or null list means nothing was chosen; any other value that is not an array is an
    // error. With a pool of 5 and a limit of 3, the ids [4, 7, 2.5, -1, 0] yield entries 4 and 0.
    const auto ids = input.find(key);
    if (ids == input.end() || ids->is_null()) return chosen;
    if (!ids->is_array()) {
        throw BackendError(std::string("La lista ").append(key).append(" no es un arreglo"));
    }
    const auto pool_size = static_cast<std::int64_t>(pool.size());
    for (const Json& id : *ids) {
        // Counts accepted entries, so skipped ids do not use up the limit. A limit of zero or less
        // yields nothing.
        if (static_cast<int>(chosen.size()) >= limit) break;
        // A fraction or an exponent (2.5, 1.0, 1e1) parses as a float and is not an id.
        if (!id.is_number_integer()) continue;
        // Unsigned values are compared as unsigned, since one above the signed 64-bit maximum
        // could turn negative if read as signed. Signed values need the extra test against zero.
        if (id.is_number_unsigned()
                ? id.get<std::uint64_t>() >= pool.size()
                : (id.get<std::int64_t>() < 0 || id.get<std::int64_t>() >= pool_size)) {
            continue;
        }
        chosen.push_back(pool[id.get<std::size_t>()]);
    }
    return chosen;
}

// Stable, so ranges with the same start keep the order the model gave them.
void sort_by_start(std::vector<FrameRange>& ranges) {
    std::stable_sort(ranges.begin(), ranges.end(),
                     [](const FrameRange& a, const FrameRange& b) { return a.start < b.start; });
}

}  // namespace

// Gathers the pools under their own limits and separations, independent of how many ramps the
// caller finally wants. The slow peaks have to come first because the search for fast segments
// takes them as input.
std::pair<std::vector<FrameRange>, std::vector<FrameRange>> build_candidate_pools(
    const std::vector<double>& curve, const std::vector<int>& sample_indices,
    const std::vector<bool>& is_cut, double fps) {
    PeakOptions slow_options;
    slow_options.min_separation_seconds = POOL_MIN_SEPARATION_SLOW;
    slow_options.max_peaks = POOL_MAX_SLOW;
    auto slow = find_all_peaks(curve, sample_indices, is_cut, fps, slow_options);

    FastSegmentOptions fast_options;
    fast_options.min_separation_seconds = POOL_MIN_SEPARATION_FAST;
    fast_options.max_segments = POOL_MAX_FAST;
    auto fast = find_fast_segments(curve, sample_indices, is_cut, fps, slow, fast_options);
    return {std::move(slow), std::move(fast)};
}

std::vector<FrameRange> _shot_frame_ranges(const std::vector<Shot>& shots,
                                           const std::vector<int>& sample_indices) {
    std::vector<FrameRange> spans;
    spans.reserve(shots.size());
    for (const Shot& shot : shots) {
        spans.push_back({sample_indices[shot.start], sample_indices[shot.end - 1]});
    }
    return spans;
}

// `curve` runs parallel to sample_indices, so a shot's positions index it directly. The mean is
// per sample and rounded to three decimals, the precision in which the scores later use it.
Json _shots_summary(const std::vector<Shot>& shots, const std::vector<int>& sample_indices,
                    const std::vector<double>& curve, double fps) {
    const auto spans = _shot_frame_ranges(shots, sample_indices);
    Json summary = Json::array();
    for (std::size_t k = 0; k < shots.size(); ++k) {
        const Shot& shot = shots[k];
        double mean = 0.0;
        if (shot.end > shot.start) {
            double sum = 0.0;
            for (int i = shot.start; i < shot.end; ++i)
                sum += curve[i];
            mean = sum / (shot.end - shot.start);
        }
        Json item = Json::object();
        item["start_seconds"] = seconds_of(spans[k].start, fps);
        item["end_seconds"] = seconds_of(spans[k].end, fps);
        item["mean_motion"] = round_decimals(mean, MOTION_DECIMALS);
        summary.push_back(std::move(item));
    }
    return summary;
}

// Returns the first span holding the frame, both ends included. A frame in no span gets the last
// index, and an empty list gives 0, so the result alone does not prove that a shot exists.
int _shot_index_for_frame(long long frame, const std::vector<FrameRange>& spans) {
    for (std::size_t k = 0; k < spans.size(); ++k) {
        if (spans[k].start <= frame && frame <= spans[k].end) return static_cast<int>(k);
    }
    return spans.empty() ? 0 : static_cast<int>(spans.size()) - 1;
}

// Scans every sample and averages those whose frame lies in the range, ends included. A range that
// falls between two samples has nothing to average and gives 0.
double _mean_in_range(const std::vector<double>& curve, const std::vector<int>& sample_indices,
                      const FrameRange& range) {
    double sum = 0.0;
    int count = 0;
    for (std::size_t i = 0; i < sample_indices.size(); ++i) {
        if (sample_indices[i] >= range.start && sample_indices[i] <= range.end) {
            sum += curve[i];
            ++count;
        }
    }
    return count == 0 ? 0.0 : sum / count;
}

// Each id is the candidate's position in `pool`, the same number chosen_ranges later uses to look
// it up. Reordering or filtering the pool between the two would make the ids name other ranges.
Json _candidates_payload(const std::vector<FrameRange>& pool, const std::vector<FrameRange>& spans,
                         const Json& shots_summary, const std::vector<double>& curve,
                         const std::vector<int>& sample_indices, double fps) {
    Json items = Json::array();
    for (std::size_t id = 0; id < pool.size(); ++id) {
        const FrameRange& range = pool[id];
        // The start frame alone decides the shot, even for a range that reaches into the next one.
        const int shot_index = _shot_index_for_frame(range.start, spans);
        // The model compares against the mean it was shown, so use the rounded one.
        const double shot_mean = shot_index < static_cast<int>(shots_summary.size())
                                     ? shots_summary[shot_index]["mean_motion"].get<double>()
                                     : 0.0;
        // A candidate averaging 0.6 in a shot averaging 0.2 scores 3.0. A shot mean of 0.0004 has
        // already been rounded to 0, so its candidates score 0.
        const double relative =
            shot_mean > MIN_SHOT_MEAN
                ? round_decimals(_mean_in_range(curve, sample_indices, range) / shot_mean,
                                 SCORE_DECIMALS)
                : 0.0;
        Json item = Json::object();
        item["id"] = static_cast<int>(id);
        item["shot_index"] = shot_index;
        item["start_seconds"] = seconds_of(range.start, fps);
        item["end_seconds"] = seconds_of(range.end, fps);
        item["relative_score"] = relative;
        items.push_back(std::move(item));
    }
    return items;
}

// Runs the steps in order: pools, shots, payload, request, then reading the reply. The limits and
// the rhythm flag are applied twice, once in what the model is told and again in what is accepted
// from it.
AiSelection select_ramps_with_ai(JobContext& job, const std::string& activation_code,
                                 const std::vector<double>& curve,
                                 const std::vector<int>& sample_indices,
                                 const std::vector<bool>& is_cut, double fps,
                                 long long total_frames, const Json& slow_intensity,
                                 const Json& fast_intensity, bool contrast, bool alternate_rhythm,
                                 int max_peaks, int max_fast_segments) {
    const auto [slow_pool, fast_pool] = build_candidate_pools(curve, sample_indices, is_cut, fps);
    // Without slow candidates the selection is empty and no request is made, even if fast
    // candidates were found.
    if (slow_pool.empty()) return {};

    const auto shots = split_into_shots(sample_indices, is_cut);
    const Json payload = selection_payload(slow_pool, fast_pool, shots, curve, sample_indices, fps,
                                           total_frames, slow_intensity, fast_intensity, contrast,
                                           alternate_rhythm, max_peaks, max_fast_segments);

    Json message = Json::object();
    message["role"] = "user";
    // The payload travels as JSON text inside the message, not as a nested object.
    message["content"] = to_json_line(payload, false);
    // Naming the tool requires the model to answer through it, giving structured ids instead of
    // prose.
    Json tool_choice = Json::object();
    tool_choice["type"] = "tool";
    tool_choice["name"] = TOOL_NAME;
    const ModelReply reply = create_message(activation_code, MODEL, MAX_REPLY_TOKENS, SYSTEM_PROMPT,
                                            Json::array({message}), Json::array({TOOL_SCHEMA}),
                                            tool_choice, REQUEST_TIMEOUT_SECONDS, &job);

    // Refers into `reply`, which lives until the function returns.
    const Json& input = tool_input(reply);
    AiSelection selection;
    selection.slow = chosen_ranges(input, "slow_ramp_ids", slow_pool, max_peaks);
    // With the rhythm off, any fast ids in the reply are ignored and the list stays empty.
    if (alternate_rhythm) {
        selection.fast = chosen_ranges(input, "fast_segment_ids", fast_pool, max_fast_segments);
    }
    // If no id was usable, the first entry of the slow pool stands in, so a selection made from a
    // reply has at least one slow ramp. This holds even when max_peaks is 0.
    if (selection.slow.empty()) selection.slow.push_back(slow_pool.front());
    // Sorting waits until the limits have been applied, so the cut follows the model's order of
    // choice and not the time order.
    sort_by_start(selection.slow);
    sort_by_start(selection.fast);
    selection.credits_remaining = reply.credits_remaining;
    return selection;
}

}  // namespace brindo
