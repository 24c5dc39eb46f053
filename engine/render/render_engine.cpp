#include "engine/render/render_engine.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace brindo {

std::optional<RenderEngine> parse_render_engine(std::string_view name) {
    if (name == "frames") return RenderEngine::frames;
    if (name == "minterpolate") return RenderEngine::minterpolate;
    return std::nullopt;
}

RenderEngine choose_render_engine(const char* env_value, const Json& settings) {
    if (env_value) {
        if (const auto engine = parse_render_engine(env_value)) return *engine;
    }
    if (settings.is_object()) {
        const auto it = settings.find(RENDER_ENGINE_KEY);
        if (it != settings.end() && it->is_string()) {
            if (const auto engine = parse_render_engine(it->get<std::string>())) return *engine;
        }
    }
    return DEFAULT_RENDER_ENGINE;
}

RenderEngine configured_render_engine(const std::filesystem::path& settings_path) {
    // The settings store proper lives in the companion, above the engine; this reads the one
    // key the render layer needs, with the same tolerance: an unusable file is no choice.
    Json settings = Json::object();
    std::ifstream in(settings_path, std::ios::binary);
    if (in) {
        std::ostringstream text;
        text << in.rdbuf();
        settings = Json::parse(text.str(), nullptr, false);
    }
    return choose_render_engine(std::getenv(RENDER_ENGINE_ENV), settings);
}

}  // namespace brindo
