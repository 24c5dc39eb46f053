/*
 * Lends out equal-sized buffers from a locked free list, which the holders' deleter refills.
 */
#include "engine/render/picture_buffers.hpp"

#include <stdexcept>

namespace brindo {

// Frees only what has come back. A buffer let go later would reach a dead pool, so the pool must
// outlive its holders.
PictureBuffers::~PictureBuffers() {
    for (uchar* buffer : free_)
        delete[] buffer;
}

PictureBuffers::Buffer PictureBuffers::take(std::size_t bytes) {
    uchar* buffer = nullptr;
    {
        std::lock_guard guard(lock_);
        if (bytes_ == 0) bytes_ = bytes;
        // A kept buffer of another size would be overrun.
        if (bytes != bytes_) throw std::logic_error("picture buffers of two sizes");
        if (!free_.empty()) {
            buffer = free_.back();
            free_.pop_back();
        }
    }
    // Allocation happens outside the lock, and contents are not cleared.
    return Buffer(buffer ? buffer : new uchar[bytes], GiveBack{this});
}

void PictureBuffers::give_back(uchar* buffer) {
    std::lock_guard guard(lock_);
    free_.push_back(buffer);
}

}  // namespace brindo
