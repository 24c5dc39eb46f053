// Which stage renders the slow-motion regions: frames made one by one at their exact times
// ("frames", the default), or the single encoder pass with the minterpolate filter
// ("minterpolate"). The jobs layer chooses it once per job (render_choice) and hands it down.
#pragma once

#include <optional>
#include <string_view>

namespace brindo {

enum class RenderEngine { frames, minterpolate };

inline constexpr const char* RENDER_ENGINE_KEY = "render_engine";
inline constexpr const char* RENDER_ENGINE_ENV = "TALVORA_BRINDO_RENDER_ENGINE";
inline constexpr RenderEngine DEFAULT_RENDER_ENGINE = RenderEngine::frames;

// "frames" or "minterpolate"; anything else is absent.
std::optional<RenderEngine> parse_render_engine(std::string_view name);

}  // namespace brindo
