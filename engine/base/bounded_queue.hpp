// A queue between two threads of one pipeline, holding at most a fixed number of items, that
// either side can end: the producer when its stream is done (with the error that ended it),
// the consumer when it wants no more.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>

namespace brindo {

// Hands items from one thread to another, at most `capacity` waiting. Either side can end the
// exchange: the producer with finish() (and the error that ended it), the consumer with stop().
template <typename T>
class BoundedQueue {
  public:
    explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

    // False when the consumer has stopped wanting items.
    bool push(T item) {
        std::unique_lock lock(lock_);
        changed_.wait(lock, [&] { return stopped_ || items_.size() < capacity_; });
        if (stopped_) return false;
        items_.push_back(std::move(item));
        changed_.notify_all();
        return true;
    }
    // Absent once the producer has finished and every item was taken, or after stop().
    std::optional<T> pop() {
        std::unique_lock lock(lock_);
        changed_.wait(lock, [&] { return stopped_ || finished_ || !items_.empty(); });
        if (stopped_ || items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        changed_.notify_all();
        return item;
    }
    void finish(std::exception_ptr error) {
        std::lock_guard guard(lock_);
        finished_ = true;
        error_ = error;
        changed_.notify_all();
    }
    void stop() {
        std::lock_guard guard(lock_);
        stopped_ = true;
        items_.clear();
        changed_.notify_all();
    }
    bool stopped() const {
        std::lock_guard guard(lock_);
        return stopped_;
    }
    std::exception_ptr error() const {
        std::lock_guard guard(lock_);
        return error_;
    }

  private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::deque<T> items_;
    std::size_t capacity_;
    bool finished_ = false;
    bool stopped_ = false;
    std::exception_ptr error_;
};

}  // namespace brindo
