// Picture-sized buffers a re-timing run reuses instead of allocating one per frame.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include <opencv2/core.hpp>

namespace brindo {

// Buffers all of one size, reused: a holder takes one and gives it back when it lets go, so a
// run allocates at most as many as are alive at once however many frames pass through it. A
// fresh buffer for each frame would cost its pages' faults every time, and kept memory in
// every thread's heap that freed one.
class PictureBuffers {
  public:
    struct GiveBack {
        PictureBuffers* buffers;
        void operator()(uchar* buffer) const { buffers->give_back(buffer); }
    };
    using Buffer = std::unique_ptr<uchar[], GiveBack>;

    PictureBuffers() = default;
    PictureBuffers(const PictureBuffers&) = delete;
    PictureBuffers& operator=(const PictureBuffers&) = delete;
    ~PictureBuffers();
    // A buffer of `bytes`, which must be the same on every call (std::logic_error otherwise).
    Buffer take(std::size_t bytes);

  private:
    void give_back(uchar* buffer);
    std::mutex lock_;
    std::size_t bytes_ = 0;  // of every buffer; 0 before the first
    std::vector<uchar*> free_;
};

}  // namespace brindo
