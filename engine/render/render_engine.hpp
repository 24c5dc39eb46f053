// Which stage renders the slow-motion regions: frames made one by one at their exact times
// ("frames", the default), or the single encoder pass with the minterpolate filter
// ("minterpolate"). The user picks it with the "render_engine" key of the settings file; the
// environment variable overrides the file, so a developer can switch without editing it.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "engine/base/json_text.hpp"
#include "engine/sys/job_context.hpp"

namespace brindo {

enum class RenderEngine { frames, minterpolate };

inline constexpr const char* RENDER_ENGINE_KEY = "render_engine";
inline constexpr const char* RENDER_ENGINE_ENV = "TALVORA_BRINDO_RENDER_ENGINE";
inline constexpr RenderEngine DEFAULT_RENDER_ENGINE = RenderEngine::frames;

// "frames" or "minterpolate"; anything else is absent.
std::optional<RenderEngine> parse_render_engine(std::string_view name);

// The environment value when it names an engine, else the settings object's
// "render_engine" text when it names one, else the default.
RenderEngine choose_render_engine(const char* env_value, const Json& settings);

// choose_render_engine with this process's environment and the settings the job started
// with: a job renders every region with one engine, and a setting changed meanwhile applies
// from the next job on.
RenderEngine render_engine_of(const JobContext& job);

}  // namespace brindo
