/*
 * Checks which render engine a job gets: a recognised environment value wins, then the job's
 * settings, then frames. One test feeds the choice from a table; the other goes through a real
 * settings file and the process environment, where each step relies on the state the previous one
 * left.
 */
#include "engine/jobs/render_choice.hpp"
#include "engine/sys/settings_path.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "tests/support/clips.hpp"

namespace brindo {
namespace {

TEST(RenderEngine, EnvironmentThenSettingThenFrames) {
    struct Row {
        const char* env;
        const char* settings;
        RenderEngine engine;
    };
    // Matching is exact: "Frames" in the environment counts as no choice, so the setting
    // minterpolate decides, while "MINTERPOLATE" in the settings ends at frames.
    const Row rows[] = {
        {nullptr, "{}", RenderEngine::frames},
        {nullptr, R"({"render_engine": "minterpolate"})", RenderEngine::minterpolate},
        {nullptr, R"({"render_engine": "frames"})", RenderEngine::frames},
        {"frames", R"({"render_engine": "minterpolate"})", RenderEngine::frames},
        {"minterpolate", "{}", RenderEngine::minterpolate},
        {"", R"({"render_engine": "minterpolate"})", RenderEngine::minterpolate},
        {"Frames", R"({"render_engine": "minterpolate"})", RenderEngine::minterpolate},
        {nullptr, R"({"render_engine": "MINTERPOLATE"})", RenderEngine::frames},
        {nullptr, R"({"render_engine": 1})", RenderEngine::frames},
        {nullptr, "[]", RenderEngine::frames},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(choose_render_engine(row.env, Json::parse(row.settings)), row.engine)
            << (row.env ? row.env : "(unset)") << " " << row.settings;
    }
}

TEST(RenderEngine, AJobRendersWithTheSettingsItStartedWith) {
    const testkit::TempDir dir;
    const auto path = dir / "config.json";
    ::unsetenv(RENDER_ENGINE_ENV);
    // Nothing has been written to the path yet, so this snapshot is of a missing file.
    EXPECT_EQ(render_engine_of(JobContext(read_settings_snapshot(path))), RenderEngine::frames);

    std::ofstream(path) << "{\n  \"language\": \"es\",\n  \"render_engine\": \"minterpolate\"\n}";
    const JobContext job(read_settings_snapshot(path));
    EXPECT_EQ(render_engine_of(job), RenderEngine::minterpolate);
    // A change of the file after the job started does not reach it.
    std::ofstream(path) << "{\"render_engine\": \"frames\"}";
    EXPECT_EQ(render_engine_of(job), RenderEngine::minterpolate);

    ::setenv(RENDER_ENGINE_ENV, "frames", 1);
    // Unlike the settings, the environment is read at each call, so the same job now answers
    // differently.
    EXPECT_EQ(render_engine_of(job), RenderEngine::frames);
    ::unsetenv(RENDER_ENGINE_ENV);

    std::ofstream(path) << "{ not json";
    // Unparsable settings also end at frames; with the variable still set to frames, this check
    // would pass regardless.
    EXPECT_EQ(render_engine_of(JobContext(read_settings_snapshot(path))), RenderEngine::frames);
}

}  // namespace
}  // namespace brindo
