// Collects the argument vector of every child process started while the object is alive.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "engine/sys/process.hpp"

namespace brindo::testkit {

class RecordedRuns {
  public:
    RecordedRuns() {
        // The callback keeps a pointer to this object, so the object must stay where it is, and
        // the destructor installs an empty observer before the members go.
        set_process_observer([this](const std::vector<std::string>& args) {
            std::lock_guard guard(lock_);
            runs_.push_back(args);
        });
    }
    ~RecordedRuns() { set_process_observer({}); }
    RecordedRuns(const RecordedRuns&) = delete;
    RecordedRuns& operator=(const RecordedRuns&) = delete;

    // Returns a copy made under the lock, so a test can walk it while other threads still start
    // children.
    std::vector<std::vector<std::string>> runs() const {
        std::lock_guard guard(lock_);
        return runs_;
    }
    void clear() {
        std::lock_guard guard(lock_);
        runs_.clear();
    }

  private:
    mutable std::mutex lock_;
    std::vector<std::vector<std::string>> runs_;
};

}  // namespace brindo::testkit
