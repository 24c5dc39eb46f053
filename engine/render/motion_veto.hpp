// Whether the slow core moves too much for in-between frames to look better than showing each
// real frame several times. The limit belongs to the engine that makes the frames.
#pragma once

#include "engine/render/render_engine.hpp"

namespace brindo {

// The minterpolate filter's block search loses track beyond a fixed distance in pixels,
// whatever the picture's size.
inline constexpr double MAX_INTERP_DISPLACEMENT_PX = 12.0;

// The frames engine measures its flow on a picture of a bounded width, so how far it can
// follow a motion scales with the picture. On clips with held-out frames (bench/veto_bench)
// its frames beat the nearest real frame repeated at 720p, 1080p and 4K alike, by at least
// 2.3 dB up to a tenth of the width per frame, and by only half a decibel from a fifth on,
// where the lead is gone for some layouts of the same scenes. The limit keeps half of that
// fifth as a margin. The estimate it is compared with reads true only up to about 6 % of the
// width and less beyond, so faster motion passes as slower: the synthesis wins there too.
inline constexpr double MAX_SYNTH_DISPLACEMENT_OF_WIDTH = 0.10;

// True when a slow core whose typical frame-to-frame motion is `displacement_px` pixels of a
// picture `frame_width` pixels wide may be interpolated by `engine`. Both limits are
// inclusive; no motion at all is always allowed, even when the width is unknown (0).
bool motion_allows_interpolation(RenderEngine engine, double displacement_px, double frame_width);

}  // namespace brindo
