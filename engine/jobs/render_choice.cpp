/*
 * Tries the environment text first, then the settings key, and falls to the default when neither
 * parses as an engine.
 */
#include "engine/jobs/render_choice.hpp"

#include <cstdlib>

namespace brindo {

RenderEngine choose_render_engine(const char* env_value, const Json& settings) {
    if (env_value) {
        if (const auto engine = parse_render_engine(env_value)) return *engine;
    }
    if (settings.is_object()) {
        const auto it = settings.find(RENDER_ENGINE_KEY);
        // A number or null under the key is passed over, since get<std::string> would throw on it.
        if (it != settings.end() && it->is_string()) {
            if (const auto engine = parse_render_engine(it->get<std::string>())) return *engine;
        }
    }
    return DEFAULT_RENDER_ENGINE;
}

RenderEngine render_engine_of(const JobContext& job) {
    return choose_render_engine(std::getenv(RENDER_ENGINE_ENV), job.settings());
}

}  // namespace brindo
