/*
 * Matches names exactly and case-sensitively, leaving the caller to handle an unknown one.
 */
#include "engine/render/render_engine.hpp"

namespace brindo {

std::optional<RenderEngine> parse_render_engine(std::string_view name) {
    if (name == "frames") return RenderEngine::frames;
    if (name == "minterpolate") return RenderEngine::minterpolate;
    return std::nullopt;
}

}  // namespace brindo
