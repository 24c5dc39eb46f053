/*
 * Reads a clip of a Resolve timeline as plain numbers for a ramp job and, once a file has been
 * rendered, builds a new timeline around it. Both halves find the clip by its index at the moment
 * of the call, so no clip object is carried from one to the other. Building follows a fixed order:
 * import, free name, create, make current, append, then markers, which need the appended item's
 * position. Refusals by Resolve and a clip that cannot be used end in ApplyError with a user
 * message, while values of an unexpected form end in std::runtime_error.
 */
#include "hosts/resolve/timeline_adapter.hpp"

#include "engine/sys/settings_path.hpp"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <set>
#include <stdexcept>
#include <thread>

#include "engine/jobs/clip_jobs.hpp"
#include "engine/jobs/job_common.hpp"
#include "engine/sys/paths.hpp"

namespace brindo {

namespace {

// The index counts the track as it is at this call, so the same index can mean another clip after
// an edit. On an empty track every index throws.
std::shared_ptr<ResolveTimelineItem> find_clip(ResolveTimeline& timeline, long long clip_index) {
    const auto items = timeline.GetItemListInTrack(CLIP_TRACK_TYPE, CLIP_TRACK_INDEX);
    // A negative index names no clip: it must not count from the end or read out of bounds.
    if (clip_index < 0 || clip_index >= static_cast<long long>(items.size())) {
        throw ApplyError(std::string(MSG_NO_CLIP_AT).append(std::to_string(clip_index)));
    }
    return items[static_cast<std::size_t>(clip_index)];
}

// Resolve gives clip properties and settings as text ("23.976"); a number is taken as it is.
std::string trimmed_text(const Json& value, const char* what) {
    // A missing property arrives here as null from property() and so throws, with `what` naming
    // the value that was wanted.
    if (!value.is_string()) {
        throw std::runtime_error(std::string(what).append(" is neither a number nor text: ") +=
                                 to_json_line(value));
    }
    std::string text = value.get<std::string>();
    const auto first = text.find_first_not_of(" \t\r\n");
    const auto last = text.find_last_not_of(" \t\r\n");
    // Text of nothing but whitespace becomes an empty string, which both callers reject.
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// The whole text has to be the number: "23.976" gives 23.976, while "24 fps" throws because strtod
// stops at the space.
double as_double(const Json& value, const char* what) {
    if (value.is_number()) return value.get<double>();
    const std::string text = trimmed_text(value, what);
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success, so an older ERANGE
    // would otherwise look like a failure of this call.
    errno = 0;
    const double number = std::strtod(text.c_str(), &end);
    // Empty text needs its own test: strtod then consumes nothing and `end` already points at the
    // terminator, so it would pass as 0.
    if (text.empty() || *end != '\0' || errno == ERANGE) {
        throw std::runtime_error(std::string(what).append(" is not a number: ") += text);
    }
    return number;
}

// A JSON number with a fraction is cut toward zero, 240.9 giving 240, but the text "240.9" throws
// because strtoll stops at the point.
long long as_whole(const Json& value, const char* what) {
    if (value.is_number_integer()) return value.get<long long>();
    if (value.is_number()) return static_cast<long long>(value.get<double>());
    const std::string text = trimmed_text(value, what);
    char* end = nullptr;
    errno = 0;
    const long long number = std::strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno == ERANGE) {
        throw std::runtime_error(std::string(what).append(" is not a whole number: ") += text);
    }
    return number;
}

// A value that is no object and a name that is absent both give null, so callers can ask for a
// property of a clip without media and test just the result.
Json property(const Json& properties, const char* name) {
    if (!properties.is_object()) return nullptr;
    const auto it = properties.find(name);
    return it == properties.end() ? Json(nullptr) : *it;
}

// Frames {10, 40, 55} give the single range 10 to 40. The test is `i + 1 < size` because `size -
// 1` would wrap round to a huge value for an empty list.
std::vector<FrameRange> pair_in_order(const std::vector<long long>& frames) {
    std::vector<FrameRange> ranges;
    for (std::size_t i = 0; i + 1 < frames.size(); i += 2)
        ranges.push_back({frames[i], frames[i + 1]});
    return ranges;
}

// A null timeline counts as a refusal. The wait falls between attempts and not after the last one:
// four attempts with a 0.5 s delay wait 1.5 s at most before the error.
std::shared_ptr<ResolveTimeline> create_timeline_with_retry(ResolveMediaPool& media_pool,
                                                            const std::string& name,
                                                            const SleepFn& sleep) {
    for (int attempt = 1; attempt <= CREATE_TIMELINE_MAX_ATTEMPTS; ++attempt) {
        if (auto timeline = media_pool.CreateEmptyTimeline(name)) return timeline;
        if (attempt < CREATE_TIMELINE_MAX_ATTEMPTS) sleep(CREATE_TIMELINE_RETRY_DELAY_SECONDS);
    }
    throw ApplyError(MSG_CREATE_TIMELINE_FAILED);
}

// "1.2s - 3.4s": one decimal, an exact tie on the binary value going to the even digit.
std::string span_note(const SecondsSpan& span) {
    std::string note = format_fixed(span.start_seconds, 1);
    note += "s - ";
    note += format_fixed(span.end_seconds, 1);
    note += "s";
    return note;
}

}  // namespace

// The floating-point duration keeps fractions, so 0.5 waits at least half a second. Zero or a
// negative value does not wait.
void sleep_seconds(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// apply_vimbal_to_clip writes the first four keys into its job body by hand, so a renamed key has
// to change in both places.
Json to_json(const ClipSourceInfo& info) {
    return Json{{"clip_file_path", info.clip_file_path},
                {"source_start_frame", info.source_start_frame},
                {"source_end_frame", info.source_end_frame},
                {"source_fps", info.source_fps},
                {"clip_name", info.clip_name}};
}

Json to_json(const ClipMarkers& markers) {
    return Json{{"slow_ranges", Json(markers.slow_ranges)},
                {"fast_ranges", Json(markers.fast_ranges)}};
}

ClipSourceInfo get_clip_source_info(ResolveTimeline& timeline, long long clip_index) {
    const auto item = find_clip(timeline, clip_index);
    const auto media = item->GetMediaPoolItem();
    const Json properties = media ? media->GetClipProperty() : Json(nullptr);
    const Json file_path = property(properties, "File Path");
    // No media pool item, no path and an empty path all end in the same user message. The type is
    // tested first because get<std::string>() throws on null.
    if (!file_path.is_string() || file_path.get<std::string>().empty()) {
        throw ApplyError(MSG_NO_SOURCE_FILE);
    }
    ClipSourceInfo info;
    info.clip_file_path = file_path.get<std::string>();
    info.source_start_frame = item->GetSourceStartFrame();
    info.source_end_frame = item->GetSourceEndFrame();
    // This is the media's own rate, which can differ from the timeline's; the marker code reads
    // the timeline rate instead.
    info.source_fps = as_double(property(properties, "FPS"), "clip property FPS");
    info.clip_name = item->GetName();
    return info;
}

ClipMarkers get_clip_markers(ResolveTimeline& timeline, long long clip_index) {
    const auto item = find_clip(timeline, clip_index);
    // Item positions include the timeline's start frame, but marker frames count from 0. With a
    // timeline starting at 86400 and an item at 86520 the offset is 120, so a marker at 150 is the
    // clip's frame 30.
    const long long offset = item->GetStart() - timeline.GetStartFrame();
    const long long length = item->GetDuration();

    // The map is ordered by frame, so each colour's frames come out in timeline order.
    std::vector<long long> blue, red;
    for (const auto& [frame, color] : timeline.GetMarkers()) {
        // The end is exclusive: with offset 120 and length 48, frames 120 to 167 are kept and 168
        // belongs to whatever follows the clip.
        if (frame < offset || frame >= offset + length) continue;
        if (color == SLOW_MARKER_COLOR) blue.push_back(frame - offset);
        if (color == FAST_MARKER_COLOR) red.push_back(frame - offset);
    }
    // Each colour is paired by itself, so colours may interleave: blue 10, red 20, blue 30 gives
    // the slow range 10 to 30 and no fast range.
    return {pair_in_order(blue), pair_in_order(red)};
}

std::string _unique_timeline_name(ResolveProject& project, const std::string& name) {
    std::set<std::string> taken;
    const int count = project.GetTimelineCount();
    // Resolve numbers timelines from 1 up to and including the count.
    for (int i = 1; i <= count; ++i) {
        if (const auto timeline = project.GetTimelineByIndex(i)) taken.insert(timeline->GetName());
    }
    if (!taken.contains(name)) return name;
    // The search ends because the set of taken names is finite. With "A" and "A 2" taken, the
    // result is "A 3".
    for (long long n = 2;; ++n) {
        std::string candidate = name;
        candidate.append(" ").append(std::to_string(n));
        if (!taken.contains(candidate)) return candidate;
    }
}

std::shared_ptr<ResolveTimelineItem> _append_with_retry(
    ResolveMediaPool& media_pool, const std::shared_ptr<ResolveMediaPoolItem>& clip,
    long long frame_count, const std::string& render_path, const SleepFn& sleep) {
    // The end frame is inclusive, so 240 frames are passed as 0 to 239.
    const std::vector<ResolveClipInfo> clips{{clip, 0, frame_count - 1}};
    for (int attempt = 1; attempt <= APPEND_MAX_ATTEMPTS; ++attempt) {
        const auto items = media_pool.AppendToTimeline(clips);
        if (!items.empty()) return items.front();
        if (attempt < APPEND_MAX_ATTEMPTS) sleep(APPEND_RETRY_DELAY_SECONDS);
    }
    std::string message = MSG_APPEND_REJECTED_BEFORE;
    // The message shows just the file name, without its folders.
    message += path_to_utf8(path_from_utf8(render_path).filename());
    message += MSG_APPEND_REJECTED_AFTER;
    throw ApplyError(message);
}

void _add_ramp_markers(ResolveTimeline& timeline, ResolveTimelineItem& item,
                       const std::vector<SecondsSpan>& ramps, bool hyperlapse,
                       const std::vector<SecondsSpan>& fast_segments, bool ramps_are_fast) {
    // The rate is read before the hyperlapse branch, so a setting that is not a number throws
    // there too.
    const double fps = as_double(timeline.GetSetting("timelineFrameRate"), "timelineFrameRate");
    const long long offset = item.GetStart() - timeline.GetStartFrame();

    // A hyperlapse is one uniform change over the whole clip, so both span lists are ignored here.
    if (hyperlapse) {
        timeline.AddMarker(offset, FAST_MARKER_COLOR, HYPERLAPSE_MARKER_NAME,
                           HYPERLAPSE_MARKER_NOTE, MARKER_DURATION, "");
        return;
    }

    // Spans that touch would put two markers on one frame, and Resolve keeps only one marker
    // per frame: a later marker steps forward to the next free frame. A frame counts as used
    // once tried, whether or not Resolve took the marker.
    std::set<long long> used;
    const auto place = [&](double seconds, const char* color, const std::string& name,
                           const std::string& note) {
        // In the default rounding mode a tie goes to the even frame, and the offset is added
        // before rounding: 0.5 s at 25 fps is 12.5 and gives 12 at offset 0, but 13.5 and so 14 at
        // offset 1.
        auto frame = static_cast<long long>(std::nearbyint(offset + seconds * fps));
        // Ramps of 1 to 2 s and 2 to 3 s at 24 fps, from offset 0, are marked at 24, 48, 49 and
        // 72.
        while (used.contains(frame))
            ++frame;
        used.insert(frame);
        timeline.AddMarker(frame, color, name, note, MARKER_DURATION, "");
    };
    const auto mark_spans = [&](const std::vector<SecondsSpan>& spans, const char* color,
                                const char* label) {
        for (std::size_t i = 0; i < spans.size(); ++i) {
            std::string name = "Brindo ";
            name.append(std::to_string(i + 1)).append(": ").append(label);
            const std::string note = span_note(spans[i]);
            place(spans[i].start_seconds, color, std::string(name).append(" (inicio)"), note);
            place(spans[i].end_seconds, color, std::string(name).append(" (fin)"), note);
        }
    };
    // The ramps go first and so claim their frames; a fast segment that meets one is the marker
    // that moves. Numbering starts at 1 in each list.
    mark_spans(ramps, ramps_are_fast ? FAST_MARKER_COLOR : SLOW_MARKER_COLOR,
               ramps_are_fast ? FAST_LABEL : SLOW_LABEL);
    mark_spans(fast_segments, FAST_MARKER_COLOR, FAST_LABEL);
}

std::shared_ptr<ResolveTimeline> finish_apply_with_rendered_file(
    ResolveProject& project, ResolveTimeline& timeline, long long clip_index,
    const std::string& render_path, const FinishOptions& options, const SleepFn& sleep) {
    const auto media_pool = project.GetMediaPool();
    if (!media_pool) throw std::runtime_error("Resolve gave no media pool for the project");
    // Reading the name before the import means that a bad index throws while the project is still
    // unchanged.
    const std::string clip_name = find_clip(timeline, clip_index)->GetName();

    const auto imported = media_pool->ImportMedia({render_path});
    if (imported.empty()) throw ApplyError(MSG_IMPORT_FAILED);
    const auto& new_clip = imported.front();
    const Json properties = new_clip->GetClipProperty();
    // The length comes from the imported clip, since it sets the range that is appended.
    const long long frame_count = as_whole(property(properties, "Frames"), "clip property Frames");

    // A name given by the caller also goes through the uniqueness check, so the finished timeline
    // may carry a number after it.
    const std::string name = _unique_timeline_name(
        project,
        options.timeline_name.value_or(std::string(clip_name).append(NEW_TIMELINE_SUFFIX)));
    auto new_timeline = create_timeline_with_retry(*media_pool, name, sleep);
    // Appending always goes to the current timeline.
    project.SetCurrentTimeline(new_timeline);
    const auto item = _append_with_retry(*media_pool, new_clip, frame_count, render_path, sleep);

    if (!options.ramps.empty() || !options.fast_segments.empty() || options.hyperlapse) {
        _add_ramp_markers(*new_timeline, *item, options.ramps, options.hyperlapse,
                          options.fast_segments, options.ramps_are_fast);
    }
    return new_timeline;
}

Json run_ramp_job_here(const RampJobParams& params) {
    JobContext job(read_settings_snapshot());
    return generate_ramp_for_clip(job, params);
}

// The index is used twice, before the job for the source and after it for the clip's name, so the
// track's order must not change while the job runs.
std::shared_ptr<ResolveTimeline> apply_vimbal_to_clip(
    ResolveProject& project, ResolveTimeline& timeline, long long clip_index, double intensity,
    double smoothness, bool contrast, const std::optional<std::string>& timeline_name,
    const RampJobFn& ramp_job, const SleepFn& sleep) {
    const ClipSourceInfo info = get_clip_source_info(timeline, clip_index);

    // The job reads its values like a request body, so it keeps every default of one.
    Json body = Json::object();
    body["clip_file_path"] = info.clip_file_path;
    body["source_start_frame"] = info.source_start_frame;
    body["source_end_frame"] = info.source_end_frame;
    body["source_fps"] = info.source_fps;
    body["slow_intensity"] = intensity;
    body["smoothness"] = smoothness;
    body["contrast"] = contrast;
    // Both `ramps` and `render_path` must be in the result: at() throws when a key is absent, and
    // for `ramps` that happens before the project is touched.
    const Json result = ramp_job(ramp_params_from_body(body));

    std::cout << FOUND_RAMPS_PREFIX << to_json_line(result.at("ramps")) << std::endl;

    FinishOptions options;
    options.timeline_name = timeline_name;
    return finish_apply_with_rendered_file(
        project, timeline, clip_index, result.at("render_path").get<std::string>(), options, sleep);
}

}  // namespace brindo
