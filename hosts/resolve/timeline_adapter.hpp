// Operations for a host script inside DaVinci Resolve: read a clip of a timeline (its source
// and its colour markers) as plain numbers for a ramp job, and afterwards build a new timeline
// around the rendered file with a marker at both ends of every ramp and fast segment.
//
// The reading and building operations make only light scripting calls. The ramp job itself
// should run in another process: heavy work in the process that holds Resolve's scripting
// connection can break that connection for good. apply_vimbal_to_clip is the exception, an
// everything-in-one-process convenience for use from a terminal.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/analysis/shots.hpp"
#include "engine/base/json_text.hpp"
#include "engine/jobs/ramp_job.hpp"
#include "hosts/resolve/resolve_objects.hpp"

namespace brindo {

inline constexpr int CREATE_TIMELINE_MAX_ATTEMPTS = 4;
inline constexpr double CREATE_TIMELINE_RETRY_DELAY_SECONDS = 0.5;
inline constexpr int APPEND_MAX_ATTEMPTS = 4;
inline constexpr double APPEND_RETRY_DELAY_SECONDS = 0.5;

// The clips of a timeline that the clip index counts are the items of this track.
inline constexpr const char* CLIP_TRACK_TYPE = "video";
inline constexpr int CLIP_TRACK_INDEX = 1;

inline constexpr const char* NEW_TIMELINE_SUFFIX = " - Brindo";
inline constexpr const char* SLOW_MARKER_COLOR = "Blue";
inline constexpr const char* FAST_MARKER_COLOR = "Red";
inline constexpr const char* SLOW_LABEL = "camara lenta";
inline constexpr const char* FAST_LABEL = "camara rapida";
inline constexpr const char* HYPERLAPSE_MARKER_NAME = "Brindo: camara rapida";
inline constexpr const char* HYPERLAPSE_MARKER_NOTE = "Todo el clip acelerado";
inline constexpr long long MARKER_DURATION = 1;
inline constexpr const char* FOUND_RAMPS_PREFIX = "Brindo encontradas: ";

inline constexpr const char* MSG_NO_CLIP_AT = "La timeline no tiene un clip en la posicion ";
inline constexpr const char* MSG_NO_SOURCE_FILE =
    "No se pudo encontrar el archivo de origen del clip";
inline constexpr const char* MSG_IMPORT_FAILED =
    "Resolve no pudo importar el video generado al Media Pool";
inline constexpr const char* MSG_CREATE_TIMELINE_FAILED = "Resolve no pudo crear la timeline nueva";
inline constexpr const char* MSG_APPEND_REJECTED_BEFORE = "Resolve rechazo el clip '";
inline constexpr const char* MSG_APPEND_REJECTED_AFTER = "' al armar la timeline nueva";

// Where a clip's media comes from; the first four fields are a ramp job's clip fields.
struct ClipSourceInfo {
    std::string clip_file_path;
    long long source_start_frame = 0;
    long long source_end_frame = 0;
    double source_fps = 0;
    std::string clip_name;
};

// Marker ranges in frames from the clip's first frame, i.e. the trimmed clip's frames.
struct ClipMarkers {
    std::vector<FrameRange> slow_ranges;  // from Blue markers
    std::vector<FrameRange> fast_ranges;  // from Red markers
};

// Seconds of the rendered file, as a ramp job's result reports them.
struct SecondsSpan {
    double start_seconds = 0;
    double end_seconds = 0;
};

// The optional parts of finish_apply_with_rendered_file. Markers are added only when there
// is a ramp or a fast segment, or for a hyperlapse.
struct FinishOptions {
    std::optional<std::string> timeline_name;  // default: the clip's name + " - Brindo"
    std::vector<SecondsSpan> ramps;
    bool hyperlapse = false;  // the file is the uniform speed-up job's output
    std::vector<SecondsSpan> fast_segments;
    bool ramps_are_fast = false;  // the ramp job result's flag of that name
};

// Waits between retries; tests pass one that only records the delays.
using SleepFn = std::function<void(double seconds)>;
void sleep_seconds(double seconds);

// Runs the ramp job; tests and the Python module pass their own.
using RampJobFn = std::function<Json(const RampJobParams&)>;

// The ramp job as a host script runs it: a job of its own in this process, with the settings
// file as it is now.
Json run_ramp_job_here(const RampJobParams& params);

// Records in the key order a ramp job body and a host script expect.
Json to_json(const ClipSourceInfo& info);
Json to_json(const ClipMarkers& markers);

// The source of the clip at `clip_index` (0-based) on video track 1.
ClipSourceInfo get_clip_source_info(ResolveTimeline& timeline, long long clip_index);

// The clip's Blue and Red markers paired in frame order (1st with 2nd, 3rd with 4th, an odd
// last one ignored); markers of other colours and outside the clip are left out.
ClipMarkers get_clip_markers(ResolveTimeline& timeline, long long clip_index);

// Imports the rendered file, puts it alone on a new timeline of a free name, makes that
// timeline current and marks the ramps and fast segments on it. The user's timeline is only
// read. Nothing is undone when a later step fails.
std::shared_ptr<ResolveTimeline> finish_apply_with_rendered_file(
    ResolveProject& project, ResolveTimeline& timeline, long long clip_index,
    const std::string& render_path, const FinishOptions& options = {},
    const SleepFn& sleep = sleep_seconds);

// Reads the clip, runs the ramp job on it in this process (AUTO mode, no Turbo), prints the
// ramps found and builds the new timeline without markers.
std::shared_ptr<ResolveTimeline> apply_vimbal_to_clip(
    ResolveProject& project, ResolveTimeline& timeline, long long clip_index, double intensity,
    double smoothness, bool contrast = false,
    const std::optional<std::string>& timeline_name = std::nullopt,
    const RampJobFn& ramp_job = run_ramp_job_here, const SleepFn& sleep = sleep_seconds);

// `name` when no timeline of the project has it, otherwise "name 2", "name 3", ...
std::string _unique_timeline_name(ResolveProject& project, const std::string& name);

// Appends the whole clip (frames 0 to frame_count - 1) to the current timeline and returns
// the first appended item, retrying as Resolve sometimes refuses right after a timeline
// change; throws the user message naming the rendered file when every attempt fails.
std::shared_ptr<ResolveTimelineItem> _append_with_retry(
    ResolveMediaPool& media_pool, const std::shared_ptr<ResolveMediaPoolItem>& clip,
    long long frame_count, const std::string& render_path, const SleepFn& sleep);

// Marks `item` on `timeline`: one marker for a hyperlapse, otherwise a start and an end
// marker per ramp, then per fast segment, never two on one frame.
void _add_ramp_markers(ResolveTimeline& timeline, ResolveTimelineItem& item,
                       const std::vector<SecondsSpan>& ramps, bool hyperlapse,
                       const std::vector<SecondsSpan>& fast_segments, bool ramps_are_fast);

}  // namespace brindo
