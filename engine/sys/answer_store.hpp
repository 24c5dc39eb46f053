// Answers one job leaves for the jobs after it, shared by every job of the program.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace brindo {

// A bounded store of answers by key. An editor plans a clip, moves a ramp, plans again and
// then renders: each of those jobs would read the same range of the same file again, so what
// the first read found is kept here. At most `max_bytes` of keys and answers are kept; the
// answers used longest ago go first. Every member may be called from any thread.
class AnswerStore {
  public:
    static constexpr std::size_t DEFAULT_BYTES = std::size_t{64} << 20;
    explicit AnswerStore(std::size_t max_bytes = DEFAULT_BYTES) : max_bytes_(max_bytes) {}

    std::optional<std::string> find(const std::string& key);
    // Keeps `answer` under `key` (replacing what was there); an answer larger than the whole
    // store is not kept.
    void keep(const std::string& key, std::string answer);
    std::size_t bytes() const;

  private:
    using Entry = std::pair<std::string, std::string>;
    void drop_oldest_beyond(std::size_t limit);

    mutable std::mutex lock_;
    std::list<Entry> entries_;  // most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
    std::size_t bytes_ = 0;
    const std::size_t max_bytes_;
};

}  // namespace brindo
