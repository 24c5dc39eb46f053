/*
 * Turns a finished or merely planned ramp render into timeline files that repeat its speed
 * changes. The segments of a render result become pieces, the pieces give one source time per
 * output frame, and those times are reduced to the keys of a TimelinePlan. WrittenTimelines makes
 * one text per format from that plan, writes each beside the render's path and deletes what it
 * wrote unless it is told to keep it. The job's record must already hold its ramps and fast
 * segments, because the markers are read from it.
 */
#include "engine/jobs/ramp_job_internal.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "engine/analysis/analysis.hpp"
#include "engine/jobs/job_common.hpp"
#include "engine/jobs/timeline_files.hpp"
#include "engine/sys/atomic_file.hpp"
#include "engine/sys/paths.hpp"

namespace brindo {
namespace fs = std::filesystem;

namespace {

// How far a speed graph's straight keys may stray from the frame map, in source frames: far
// below the half frame at which an application would show another frame.
constexpr double KEY_TOLERANCE_FRAMES = 0.1;

long long frames_of(double seconds, double rate) {
    return static_cast<long long>(std::nearbyint(seconds * rate));
}

// Numbering restarts at 1 on each call, so ramps and fast segments are counted separately. A span
// without either time throws.
void add_span_markers(const Json& spans, const std::string& label, bool fast, double rate,
                      std::vector<TimelineMarker>& markers) {
    int n = 0;
    for (const Json& span : spans) {
        markers.push_back({.start_frame = frames_of(span.at("start_seconds").get<double>(), rate),
                           .end_frame = frames_of(span.at("end_seconds").get<double>(), rate),
                           .name = "Brindo " + std::to_string(++n) + ": " + label,
                           .fast = fast});
    }
}

}  // namespace

// Null means no timelines. Repeated names collapse onto their first place, so ["mlt", "xmeml",
// "mlt"] gives mlt, xmeml and no path is written twice for one format.
std::vector<std::string> timeline_formats_from(const Json& value) {
    std::vector<std::string> formats;
    if (value.is_null()) return formats;
    // Each call throws, and the code below relies on that: past a refusal the value is known to be
    // an array, or the entry a string.
    const auto refuse = [](const std::string& name) {
        throw ApplyError(MSG_UNKNOWN_TIMELINE_FORMAT + name +
                         "' -- los formatos son mlt, xmeml y "
                         "fcpxml");
    };
    if (!value.is_array()) refuse(to_json_line(value));
    for (const Json& entry : value) {
        if (!entry.is_string()) refuse(to_json_line(entry));
        const std::string name = entry.get<std::string>();
        if (std::find(TIMELINE_FORMATS.begin(), TIMELINE_FORMATS.end(), name) ==
            TIMELINE_FORMATS.end()) {
            refuse(name);
        }
        if (std::find(formats.begin(), formats.end(), name) == formats.end())
            formats.push_back(name);
    }
    return formats;
}

// Start and end frames count in the trimmed clip at `fps`, while output_frames is the piece's
// rendered length at `output_fps`.
std::vector<RenderedPiece> rendered_pieces(const RenderPlan& plan, const MultiRampResult& rendered,
                                           double fps, double output_fps) {
    std::vector<RenderedPiece> pieces;
    std::size_t ramp = 0;
    for (const JoinedSegment& segment : rendered.segments) {
        RenderedPiece piece{.kind = segment.kind,
                            .start_frame = segment.start_frame,
                            .end_frame = segment.end_frame,
                            .output_frames = frames_of(segment.seconds, output_fps),
                            .speed = segment.speed};
        if (segment.kind == SegmentKind::ramp) {
            // The nth ramp segment belongs to the nth entry of ramp_indices, so the counter moves
            // only on ramps. A mismatch throws instead of reading past either list.
            const Ramp& r =
                plan.ramps.at(static_cast<std::size_t>(rendered.ramp_indices.at(ramp++)));
            // Ramp times count from the clip's start but a piece needs them from its own: at 50
            // fps a piece starting on frame 100 has origin 2.0, so a t1 of 2.5 becomes 0.5.
            const double origin = static_cast<double>(segment.start_frame) / fps;
            piece.t1 = r.t1 - origin;
            piece.t2 = r.t2 - origin;
            piece.t3 = r.t3 - origin;
            piece.t4 = r.t4 - origin;
            piece.slow_speed = plan.slow_speed;
            piece.fast_speed = plan.fast_speed;
            piece.curve = r.curve;
        }
        pieces.push_back(std::move(piece));
    }
    return pieces;
}

TimelinePlan ramp_timeline_plan(const RampJobParams& p, const PeakSelection& s,
                                const RampJobPlan& planned, const MultiRampResult& rendered,
                                const Json& record, const std::string& name,
                                const std::string& source_path) {
    const double rate = s.fps;
    const std::vector<RenderedPiece> pieces = rendered_pieces(planned.plan, rendered, s.fps, rate);
    // With a range starting at source frame 100 and both rates at 25, clip second 2.0 becomes (100
    // + 50) / 25 = 6.0 s of the source.
    std::vector<double> sources = output_frame_sources(pieces, s.fps, rate);
    // From seconds of the trimmed clip to seconds of the source file: its frame i is the
    // source's frame source_start_frame + i.
    for (double& seconds : sources)
        seconds = (p.source_start_frame + seconds * s.fps) / p.source_fps;
    std::vector<long long> piece_frames;
    for (const RenderedPiece& piece : pieces)
        piece_frames.push_back(piece.output_frames);

    // If the facts can't be read the plan is still made, with a 1920x1080 frame and a source
    // length taken from the range's end, rounded up.
    const std::optional<VideoFacts> facts = read_video_facts(source_path);
    // The key tolerance is divided by the source rate because the source times are in seconds by
    // now: 0.1 frame at 25 fps is 0.004 s.
    TimelinePlan plan{
        .name = name,
        .source_path = source_path,
        .rate = frame_rate_of(rate),
        .source_rate = frame_rate_of(p.source_fps),
        .width = facts && facts->width > 0 ? facts->width : 1920,
        .height = facts && facts->height > 0 ? facts->height : 1080,
        .source_frames = facts && facts->frames > 0
                             ? facts->frames
                             : static_cast<long long>(std::ceil(p.source_end_frame)),
        .output_frames = static_cast<long long>(sources.size()),
        .keys = frame_map_keys(sources, piece_frames, KEY_TOLERANCE_FRAMES / p.source_fps),
        .markers = {},
    };
    const bool fast_ramps = record.at("ramps_are_fast").get<bool>();
    add_span_markers(record.at("ramps"), fast_ramps ? "camara rapida" : "camara lenta", fast_ramps,
                     rate, plan.markers);
    add_span_markers(record.at("fast_segments"), "camara rapida", true, rate, plan.markers);
    return plan;
}

// Runs during unwinding too, so removal uses the overload that reports through an error code
// rather than throwing.
WrittenTimelines::~WrittenTimelines() {
    if (kept_) return;
    std::error_code ignored;
    for (const fs::path& path : paths_)
        fs::remove(path, ignored);
}

Json WrittenTimelines::write(const std::vector<std::string>& formats, const TimelinePlan& plan,
                             const fs::path& render_path) {
    // Every text is made before the first file is written: a failure in the middle leaves
    // no file behind, and the files that were written go when this object does.
    std::vector<std::pair<fs::path, std::string>> files;
    for (const std::string& format : formats) {
        fs::path path = render_path;
        path.replace_extension(path_from_utf8(timeline_extension(format)));
        files.emplace_back(std::move(path), timeline_text(format, plan));
    }
    Json written = Json::object();
    // A path is noted only once its write has succeeded, so if the second write throws, the
    // destructor removes the first file. files[i] and formats[i] describe the same timeline.
    for (std::size_t i = 0; i < files.size(); ++i) {
        write_file_atomically(files[i].first, files[i].second);
        paths_.push_back(files[i].first);
        written[formats[i]] = path_to_utf8(files[i].first);
    }
    return written;
}

// Lifts "avisos" out and puts it back after the new key, which keeps the notices last in an object
// that preserves insertion order. A null "avisos" is dropped.
void add_before_notices(Json& record, const std::string& key, Json value) {
    Json notices;
    if (record.contains("avisos")) {
        notices = std::move(record["avisos"]);
        record.erase("avisos");
    }
    record[key] = std::move(value);
    if (!notices.is_null()) record["avisos"] = std::move(notices);
}

}  // namespace brindo
