/*
 * Turns rendered pieces into the source second behind each output frame, then thins that list to a
 * few straight-line keys. output_frame_sources writes the list in output order; frame_map_keys
 * walks it piece by piece, stretching each line while line_fits accepts it; key_seconds_at reads
 * the keys back. Fitting and reading share line_at, so they agree between keys. The frame counts
 * given to frame_map_keys must follow the order of the pieces behind the list.
 */
#include "engine/render/frame_map.hpp"

#include <algorithm>
#include <cmath>

#include "engine/render/region_render.hpp"
#include "engine/render/retime_internal.hpp"
#include "engine/render/speed_curves.hpp"

namespace brindo {
namespace {

// Output frame k stands for the middle of its display time.
constexpr double HALF_FRAME = 0.5;

// A frame outside a..b continues the line, which the closing key and key_seconds_at rely on. Two
// keys on one frame would divide by zero, so the first one's seconds are returned.
double line_at(const MapKey& a, const MapKey& b, double frame) {
    if (b.frame == a.frame) return a.seconds;
    return a.seconds + (b.seconds - a.seconds) * (frame - static_cast<double>(a.frame)) /
                           static_cast<double>(b.frame - a.frame);
}

// Whether the straight line from frame `a` to frame `e` of `sources` passes within
// `tolerance` of every frame between them.
bool line_fits(const std::vector<double>& sources, long long a, long long e, double tolerance) {
    const MapKey from{a, sources[static_cast<std::size_t>(a)]};
    const MapKey to{e, sources[static_cast<std::size_t>(e)]};
    for (long long j = a + 1; j < e; ++j) {
        if (std::abs(line_at(from, to, static_cast<double>(j)) -
                     sources[static_cast<std::size_t>(j)]) > tolerance) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::vector<double> output_frame_sources(const std::vector<RenderedPiece>& pieces, double fps,
                                         double output_fps) {
    std::vector<double> sources;
    for (const RenderedPiece& piece : pieces) {
        const double first = static_cast<double>(piece.start_frame) / fps;
        const double end = static_cast<double>(piece.end_frame) / fps;
        // Past the last source frame the frame-rate stage repeats it: the middle of it.
        const double last = (static_cast<double>(piece.end_frame) - HALF_FRAME) / fps;
        TimeMap map;
        if (piece.kind == SegmentKind::ramp) {
            const double duration = static_cast<double>(piece.end_frame - piece.start_frame) / fps;
            const SpeedFn speed = make_speed_fn(piece.t1, piece.t2, piece.t3, piece.t4,
                                                piece.slow_speed, piece.fast_speed, piece.curve);
            map = build_time_map(speed, duration);
        }
        for (long long k = 0; k < piece.output_frames; ++k) {
            const double moment = (static_cast<double>(k) + HALF_FRAME) / output_fps;
            // At speed 2 with both rates 30, frame k = 1 has its middle at 0.05 s, so it shows 0.1
            // s into the piece.
            const double local =
                piece.kind == SegmentKind::ramp ? unmap_time(map, moment) : moment * piece.speed;
            const double source = std::max(first, first + local);
            // The max keeps a piece that covers no source frames from landing half a frame before
            // its own start.
            sources.push_back(source < end ? source : std::max(first, last));
        }
    }
    return sources;
}

std::vector<MapKey> frame_map_keys(const std::vector<double>& sources,
                                   const std::vector<long long>& piece_frames, double tolerance) {
    std::vector<MapKey> keys;
    const auto key_of = [&sources](long long frame) {
        return MapKey{frame, sources[static_cast<std::size_t>(frame)]};
    };
    long long offset = 0;
    for (const long long frames : piece_frames) {
        if (frames <= 0) continue;
        // Capped at the list's size, so counts that sum to more than it holds cannot read past its
        // end.
        const long long last = std::min<long long>(offset + frames, sources.size()) - 1;
        if (last < offset) break;
        long long a = offset;
        keys.push_back(key_of(a));
        while (a < last) {
            // Neighbouring frames have nothing between them to miss, so a line can reach at least
            // one frame on and the loop advances.
            long long reach = a + 1;
            while (reach < last && line_fits(sources, a, reach + 1, tolerance))
                ++reach;
            keys.push_back(key_of(reach));
            a = reach;
        }
        offset += frames;
    }
    if (keys.empty()) return keys;
    const long long end = static_cast<long long>(sources.size());
    if (keys.size() == 1) {
        keys.push_back({end, keys.front().seconds});
    } else {
        // Keys (0, 0.0 s) and (9, 0.3 s) put the end key of a ten-frame render at frame 10, 0.3333
        // s. A lone key has no slope, so its seconds are repeated instead.
        keys.push_back(
            {end, line_at(keys[keys.size() - 2], keys.back(), static_cast<double>(end))});
    }
    return keys;
}

double key_seconds_at(const std::vector<MapKey>& keys, double frame) {
    if (keys.empty()) return 0.0;
    if (keys.size() == 1) return keys.front().seconds;
    std::size_t j = 0;
    // Stops at the last pair at the latest, so positions beyond it use the last line. A position
    // exactly on a key moves to the pair that starts there.
    while (j + 2 < keys.size() && !(frame < static_cast<double>(keys[j + 1].frame)))
        ++j;
    return line_at(keys[j], keys[j + 1], frame);
}

}  // namespace brindo
