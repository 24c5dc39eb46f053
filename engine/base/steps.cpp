/*
 * Records which named steps an exception passed through and reports the start and end of each step
 * to an optional timer. Scope destructors add their names to a trail that the job's threads share
 * under its mutex; the timer sits in one process-wide slot with a lock of its own.
 */
#include "engine/base/steps.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeinfo>

namespace brindo {
namespace {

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
    // __cxa_demangle returns memory from malloc, so free releases it; on failure the mangled name
    // is used.
    std::unique_ptr<char, void (*)(void*)> readable(
        abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
    return status == 0 && readable ? readable.get() : name;
}

}  // namespace

void StepTrail::restart(std::thread::id thread) {
    std::lock_guard guard(lock_);
    const auto it = steps_.find(thread);
    if (it != steps_.end()) it->second.clear();
}

void StepTrail::unwound(std::thread::id thread, std::string name) {
    std::lock_guard guard(lock_);
    steps_[thread].push_back(std::move(name));
}

std::vector<std::string> StepTrail::take() {
    std::lock_guard guard(lock_);
    const std::vector<std::string>& mine = steps_[std::this_thread::get_id()];
    // Unwinding records the innermost step first, so reading backwards puts the outermost first.
    std::vector<std::string> steps(mine.rbegin(), mine.rend());
    steps_.clear();
    return steps;
}

StepScope::StepScope(StepTrail& trail, std::string name)
    : trail_(trail),
      name_(std::move(name)),
      uncaught_at_start_(std::uncaught_exceptions()),
      start_(std::chrono::steady_clock::now()) {
    // A scope opened by a destructor during unwinding must not wipe the names that failure has
    // already left.
    if (uncaught_at_start_ == 0) trail_.restart(std::this_thread::get_id());
}

StepScope::~StepScope() {
    // Only an exception newer than the scope counts, so a scope that finishes normally inside an
    // unwinding destructor adds no name.
    if (std::uncaught_exceptions() > uncaught_at_start_) {
        trail_.unwound(std::this_thread::get_id(), name_);
    }
    StepTimer timer;
    {
        TimerSlot& slot = timer_slot();
        std::lock_guard guard(slot.lock);
        // The timer is copied under the lock and called after its release, so it may itself call
        // set_step_timer without deadlock.
        timer = slot.timer;
    }
    if (timer) timer(name_, start_, std::chrono::steady_clock::now());
}

void set_step_timer(StepTimer timer) {
    TimerSlot& slot = timer_slot();
    std::lock_guard guard(slot.lock);
    slot.timer = std::move(timer);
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
