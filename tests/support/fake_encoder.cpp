/*
 * Puts a shell script named ffmpeg first on PATH for the life of the object, and follows its
 * process through the id the script writes to a file.
 */
#include "tests/support/fake_encoder.hpp"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace brindo::testkit {
namespace fs = std::filesystem;

FakeEncoder::FakeEncoder(const std::string& script) : pid_file_(dir_ / "pid") {
    const fs::path program = dir_ / "ffmpeg";
    std::ofstream(program) << "#!/bin/sh\necho $$ > '" << pid_file_.string() << "'\n"
                           << script << "\n";
    fs::permissions(program, fs::perms::owner_all, fs::perm_options::add);
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    setenv("PATH", (dir_.path().string() + ":" + old_path_).c_str(), 1);
}

FakeEncoder::~FakeEncoder() {
    setenv("PATH", old_path_.c_str(), 1);
}

int FakeEncoder::wait_started() const {
    for (int i = 0; i < 3000; ++i) {
        int pid = 0;
        std::ifstream(pid_file_) >> pid;
        // A missing or still empty file leaves pid at 0, so the loop polls again.
        if (pid > 0) return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}

bool process_gone(int pid) {
    for (int i = 0; i < 500; ++i) {
        // Signal 0 delivers nothing and only tests for the process; an exited child counts as
        // present until its parent reaps it.
        if (::kill(pid, 0) != 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace brindo::testkit
