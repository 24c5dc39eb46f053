// Named steps of a job, so that a failure can be reported with where it happened.
//
// A StepScope names the work of its lifetime. When an exception leaves the scope, the name is
// recorded for the current thread; the job runner then reads the names (outermost first) to
// build the diagnostic trace of an unexpected failure.
#pragma once

#include <exception>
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
};

// Returns and forgets the steps the last exception on this thread unwound, outermost first.
std::vector<std::string> take_unwound_steps();

// Readable type name of the exception held by `error` ("brindo::ProcessError").
std::string exception_type_name(const std::exception_ptr& error);

}  // namespace brindo
