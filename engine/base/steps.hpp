// Named steps of a job, so that a failure can be reported with where it happened.
//
// A StepScope names the work of its lifetime. When an exception leaves the scope, the name is
// recorded for the current thread; the job runner then reads the names (outermost first) to
// build the diagnostic trace of an unexpected failure.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace brindo {

class StepScope {
  public:
    explicit StepScope(std::string name);
    ~StepScope();
    StepScope(const StepScope&) = delete;
    StepScope& operator=(const StepScope&) = delete;

  private:
    std::string name_;
    int uncaught_at_start_;
    std::chrono::steady_clock::time_point start_;
};

// Benchmark seam: sees every step's name with its start and end (empty function: none).
using StepTimer = std::function<void(const std::string& name, std::chrono::steady_clock::time_point,
                                     std::chrono::steady_clock::time_point)>;
void set_step_timer(StepTimer timer);

// Returns and forgets the steps the last exception on this thread unwound, outermost first.
std::vector<std::string> take_unwound_steps();

// Readable type name of the exception held by `error` ("brindo::ProcessError").
std::string exception_type_name(const std::exception_ptr& error);

}  // namespace brindo
