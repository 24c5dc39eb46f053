// A fake "ffmpeg" on PATH for tests of encoder faults: a shell script of the test's choosing
// found before the real program while the object lives.
#pragma once

#include <filesystem>
#include <string>

#include "tests/support/clips.hpp"

namespace brindo::testkit {

class FakeEncoder {
  public:
    // `script` is the body of a POSIX shell script; "$@" are ffmpeg's arguments. The fake
    // writes its process id to pid_file() first.
    explicit FakeEncoder(const std::string& script);
    ~FakeEncoder();
    FakeEncoder(const FakeEncoder&) = delete;
    FakeEncoder& operator=(const FakeEncoder&) = delete;
    const std::filesystem::path& pid_file() const { return pid_file_; }
    // Waits (up to about 60 s) until the fake has started and returns its process id.
    int wait_started() const;

  private:
    TempDir dir_;
    std::filesystem::path pid_file_;
    std::string old_path_;
};

// Whether process `pid` has gone, waiting up to about 10 s for it to go.
bool process_gone(int pid);

}  // namespace brindo::testkit
