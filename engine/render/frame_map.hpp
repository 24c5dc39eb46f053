// Which moment of the source every frame of a joined render shows, and the few straight keys
// that describe it to an editing application's speed graph.
#pragma once

#include <string>
#include <vector>

#include "engine/render/assembly.hpp"

namespace brindo {

// One piece of a joined render as it came out: the source frames it covers, how many frames
// its file holds, and how it plays them. Normal and fast pieces play at `speed`; a ramp piece
// follows the time map of its speed function, whose breakpoints t1..t4 are seconds from the
// piece's first frame.
struct RenderedPiece {
    SegmentKind kind = SegmentKind::normal;
    long long start_frame = 0;
    long long end_frame = 0;
    long long output_frames = 0;
    double speed = 1.0;
    double t1 = 0, t2 = 0, t3 = 0, t4 = 0;
    double slow_speed = 1.0;
    double fast_speed = 1.0;
    std::string curve = "ease";
};

// The source moment (seconds of the clip the pieces were cut from) that each output frame of
// the joined pieces shows, one value per output frame in output order. A piece's frames are
// timed from its own first frame, as the join places them. Output frame k of a piece stands
// for the moment at its middle, (k + 1/2) / output_fps, carried back through the piece's time
// map: the encoder's frame-rate stage shows for it the last source frame that starts before
// that moment. A ramp's time map is the one its render reads, straight pieces as written.
// Pure arithmetic; throws std::out_of_range for an unknown curve name.
std::vector<double> output_frame_sources(const std::vector<RenderedPiece>& pieces, double fps,
                                         double output_fps);

// A point of a speed graph: output frame `frame` shows source moment `seconds`.
struct MapKey {
    long long frame = 0;
    double seconds = 0;
    friend bool operator==(const MapKey&, const MapKey&) = default;
};

// The fewest keys whose straight lines pass within `tolerance` seconds of every value of
// `sources`: always the first and the last frame of every piece (`piece_frames` gives each
// piece's frame count, summing to the size of `sources`), and inside a piece wherever a line
// would stray further. One more key, one frame past the last, continues the last line to the
// end of the render. Normal and fast pieces need only their ends.
std::vector<MapKey> frame_map_keys(const std::vector<double>& sources,
                                   const std::vector<long long>& piece_frames, double tolerance);

// The source moment the keys give for output position `frame` (whole or not): straight lines
// between keys, the first and last lines continued beyond them.
double key_seconds_at(const std::vector<MapKey>& keys, double frame);

}  // namespace brindo
