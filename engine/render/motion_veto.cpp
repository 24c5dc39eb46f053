/*
 * Compares the measured motion with the limit of the chosen engine.
 */
#include "engine/render/motion_veto.hpp"

namespace brindo {

bool motion_allows_interpolation(RenderEngine engine, double displacement_px, double frame_width) {
    switch (engine) {
        case RenderEngine::minterpolate:
            return displacement_px <= MAX_INTERP_DISPLACEMENT_PX;
        case RenderEngine::frames:
            return displacement_px <= MAX_SYNTH_DISPLACEMENT_OF_WIDTH * frame_width;
    }
    // An engine without a case above is refused interpolation.
    return false;
}

}  // namespace brindo
