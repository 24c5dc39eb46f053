#include "engine/base/steps.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeinfo>

namespace brindo {
namespace {

thread_local std::vector<std::string> unwound;

// Steps end on detached job threads too, possibly while the process exits and static objects
// are destroyed: the timer's slot is never destroyed.
struct TimerSlot {
    std::mutex lock;
    StepTimer timer;
};

TimerSlot& timer_slot() {
    static TimerSlot& slot = *new TimerSlot();
    return slot;
}

std::string demangle(const char* name) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> readable(
        abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return status == 0 && readable ? readable.get() : name;
}

}  // namespace

StepScope::StepScope(std::string name)
    : name_(std::move(name)),
      uncaught_at_start_(std::uncaught_exceptions()),
      start_(std::chrono::steady_clock::now()) {
    // A new step after a handled failure starts a fresh record.
    if (uncaught_at_start_ == 0) unwound.clear();
}

StepScope::~StepScope() {
    if (std::uncaught_exceptions() > uncaught_at_start_) unwound.push_back(name_);
    StepTimer timer;
    {
        TimerSlot& slot = timer_slot();
        std::lock_guard guard(slot.lock);
        timer = slot.timer;
    }
    if (timer) timer(name_, start_, std::chrono::steady_clock::now());
}

void set_step_timer(StepTimer timer) {
    TimerSlot& slot = timer_slot();
    std::lock_guard guard(slot.lock);
    slot.timer = std::move(timer);
}

std::vector<std::string> take_unwound_steps() {
    std::vector<std::string> steps(unwound.rbegin(), unwound.rend());
    unwound.clear();
    return steps;
}

std::string exception_type_name(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return demangle(typeid(e).name());
    } catch (...) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        return type ? demangle(type->name()) : "unknown exception";
    }
}

}  // namespace brindo
