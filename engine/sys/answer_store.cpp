/*
 * Lookups and inserts both put their entry at the front of one list, so eviction takes from the
 * back; the index holds iterators into that list.
 */
#include "engine/sys/answer_store.hpp"

namespace brindo {

std::optional<std::string> AnswerStore::find(const std::string& key) {
    std::lock_guard guard(lock_);
    const auto found = index_.find(key);
    if (found == index_.end()) return std::nullopt;
    // Relinks the node without copying it, so the iterator in the index stays valid.
    entries_.splice(entries_.begin(), entries_, found->second);
    return found->second->second;
}

void AnswerStore::keep(const std::string& key, std::string answer) {
    const std::size_t size = key.size() + answer.size();
    std::lock_guard guard(lock_);
    if (const auto found = index_.find(key); found != index_.end()) {
        bytes_ -= found->second->first.size() + found->second->second.size();
        entries_.erase(found->second);
        index_.erase(found);
    }
    // The key's old answer is already gone by now; returning here also keeps the unsigned
    // subtraction below from wrapping.
    if (size > max_bytes_) return;
    drop_oldest_beyond(max_bytes_ - size);
    entries_.emplace_front(key, std::move(answer));
    index_.emplace(key, entries_.begin());
    bytes_ += size;
}

std::size_t AnswerStore::bytes() const {
    std::lock_guard guard(lock_);
    return bytes_;
}

void AnswerStore::drop_oldest_beyond(std::size_t limit) {
    while (bytes_ > limit && !entries_.empty()) {
        const Entry& oldest = entries_.back();
        bytes_ -= oldest.first.size() + oldest.second.size();
        // Must precede pop_back, which destroys the key that `oldest` refers to.
        index_.erase(oldest.first);
        entries_.pop_back();
    }
}

}  // namespace brindo
