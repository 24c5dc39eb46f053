// The render engine of a job, chosen once when it starts: the user picks it with the
// "render_engine" key of the settings file, and the environment variable overrides the file so
// a developer can switch without editing it. Everything the job renders is handed this engine.
#pragma once

#include "engine/base/json_text.hpp"
#include "engine/render/render_engine.hpp"
#include "engine/sys/job_context.hpp"

namespace brindo {

// The environment value when it names an engine, else the settings object's
// "render_engine" text when it names one, else the default.
RenderEngine choose_render_engine(const char* env_value, const Json& settings);

// choose_render_engine with this process's environment and the settings the job started
// with: a job renders every region with one engine, and a setting changed meanwhile applies
// from the next job on.
RenderEngine render_engine_of(const JobContext& job);

}  // namespace brindo
