// Named steps of a job, so that a failure can be reported with where it happened.
//
// A StepScope names the work of its lifetime. When an exception leaves the scope, the name is
// recorded in the job's StepTrail, apart for each of the job's threads; the job runner then
// reads the names (outermost first) to build the diagnostic trace of an unexpected failure.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace brindo {

// The steps a job's failures unwound, one list per thread of the job: threads of one job can
// fail at the same time, and each list reads as one failure. Held by the job's context.
class StepTrail {
  public:
    // A step of `thread` began with no failure under way: the failure recorded before on that
    // thread was handled, and a fresh record starts.
    void restart(std::thread::id thread);
    // A failure left the step `name` on `thread`.
    void unwound(std::thread::id thread, std::string name);
    // The calling thread's steps, outermost first; forgets every thread's.
    std::vector<std::string> take();

  private:
    std::mutex lock_;
    std::map<std::thread::id, std::vector<std::string>> steps_;  // innermost first
};

class StepScope {
  public:
    StepScope(StepTrail& trail, std::string name);
    ~StepScope();
    StepScope(const StepScope&) = delete;
    StepScope& operator=(const StepScope&) = delete;

  private:
    StepTrail& trail_;
    std::string name_;
    int uncaught_at_start_;
    std::chrono::steady_clock::time_point start_;
};

// Benchmark seam: sees every step's name with its start and end (empty function: none).
using StepTimer = std::function<void(const std::string& name, std::chrono::steady_clock::time_point,
                                     std::chrono::steady_clock::time_point)>;
void set_step_timer(StepTimer timer);

// Readable type name of the exception held by `error` ("brindo::ProcessError").
std::string exception_type_name(const std::exception_ptr& error);

}  // namespace brindo
