// The one piece of the child-process module that differs between operating systems.
#pragma once

#include "engine/sys/process.hpp"

namespace brindo {

// Starts args[0] from PATH and waits for it; run_process adds the test and timing seams.
ProcessResult spawn_and_wait(const std::vector<std::string>& args);

}  // namespace brindo
