// Pins the render engine for every test of a file through the environment variable, for
// tests that check the "minterpolate" engine's exact encoder arguments.
#pragma once

#include <cstdlib>

#include "engine/render/render_engine.hpp"

namespace brindo::testkit {

inline bool use_render_engine(const char* name) {
    return ::setenv(RENDER_ENGINE_ENV, name, 1) == 0;
}

}  // namespace brindo::testkit
