// A ramp job's plan as a timeline file that an editing application opens with the source
// clip time-remapped: native speed keys the editor can still move. Pure text writers; the
// job writes the files.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/render/frame_map.hpp"

namespace brindo {

// The formats by the names a job body gives them: MLT XML (Shotcut, melt), Final Cut Pro 7
// XML (xmeml, which Premiere Pro imports) and FCPXML (Final Cut Pro, DaVinci Resolve).
inline constexpr std::array<std::string_view, 3> TIMELINE_FORMATS = {"mlt", "xmeml", "fcpxml"};

// The file name extension of each format, with its dot.
std::string timeline_extension(std::string_view format);

// A frame rate as a fraction, the way timeline files write it (30000/1001 for 29.97).
struct FrameRate {
    long long num = 0;
    long long den = 1;
    double value() const { return static_cast<double>(num) / static_cast<double>(den); }
};

// The fraction a measured rate stands for: a whole rate, an NTSC rate (n * 1000/1001), or
// else thousandths of a frame per second.
FrameRate frame_rate_of(double fps);

// A marked stretch of the sequence, from its first output frame to the frame it ends at.
struct TimelineMarker {
    long long start_frame = 0;
    long long end_frame = 0;
    std::string name;
    bool fast = false;  // a fast stretch (red) rather than slow motion (blue)
};

// What every format writes: one sequence holding the source file from its first output frame
// to `output_frames`, time-remapped by `keys` (output frame -> the moment of the source file,
// in seconds, inside the source frame that the render shows for it), and the markers.
struct TimelinePlan {
    std::string name;         // of the sequence
    std::string source_path;  // UTF-8, absolute
    FrameRate rate;           // of the sequence
    FrameRate source_rate;
    int width = 0;
    int height = 0;
    long long source_frames = 0;  // the whole source file's length
    long long output_frames = 0;
    std::vector<MapKey> keys;
    std::vector<TimelineMarker> markers;
};

// MLT XML: a `chain` of the source with a `timeremap` link whose map holds
// "output frame=source seconds" keys, on one track; markers as Shotcut keeps them.
std::string mlt_timeline_text(const TimelinePlan& plan);

// Final Cut Pro 7 XML, xmeml version 5: one clip item with a "timeremap" filter, variable
// speed on, whose "graphdict" keyframes give for each output frame (`when`) a source frame
// position (`value`) whose nearest whole frame is the one the render shows: the key's moment
// less half a source frame. Markers on the sequence.
std::string xmeml_timeline_text(const TimelinePlan& plan);

// FCPXML 1.9: one asset clip with a `timeMap` of linear `timept`s (output time -> source
// time, half a source frame before each key's moment as in xmeml), markers in the clip.
std::string fcpxml_timeline_text(const TimelinePlan& plan);

// The writer of `format`, one of TIMELINE_FORMATS.
std::string timeline_text(std::string_view format, const TimelinePlan& plan);

// Text escaped for XML content and attribute values.
std::string xml_escaped(std::string_view text);

// A file URL for a local path: "file:///" and the path's bytes percent-encoded where a URL
// needs it, back slashes read as slashes.
std::string file_url(std::string_view path);

}  // namespace brindo
