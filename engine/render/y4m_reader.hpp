// The decoder side of re-timing: pictures as the decoding ffmpeg child writes them in its
// YUV4MPEG stream, split without an extra copy, with the luma each flow measurement needs.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/bounded_queue.hpp"
#include "engine/render/picture_buffers.hpp"

namespace brindo {

// One decoded frame, kept as the encoder takes it so that a source frame shown as it is goes
// out without a copy.
// Most frames of a pass go out as they are, so what only synthesis needs is made on first use,
// once, by whichever thread asks first: the luma at flow-grid size and the interleaved chroma.
struct Picture {
    PictureBuffers::Buffer data{nullptr, {nullptr}};  // yuv420p: the three planes in turn
    std::size_t bytes = 0;
    cv::Mat y, u, v;  // views of `data`
    cv::Size grid;    // the flow grid's size

    const cv::Mat& flow_grey() const;  // luma at flow-grid size
    const cv::Mat& chroma() const;     // both chroma planes interleaved, warped in one pass

  private:
    mutable std::once_flag grey_once_, uv_once_;
    mutable cv::Mat grey_, uv_;
};
using PicturePtr = std::shared_ptr<const Picture>;

// The picture size from the decoder stream's header, or nothing once the decoder has ended
// without one.
class StreamSize {
  public:
    void set(cv::Size size);
    void end() { set(size_); }
    std::optional<cv::Size> wait();

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    cv::Size size_{};
    bool known_ = false;
};

// Splits the decoder's YUV4MPEG stream (a header line, then "FRAME" lines each followed by
// the three planes) into pictures, copying each byte once, straight into its picture.
class Y4mReader {
  public:
    // Pictures take their bytes from `buffers`, which must outlive every picture.
    Y4mReader(BoundedQueue<PicturePtr>& queue, StreamSize& size, PictureBuffers& buffers)
        : queue_(queue), size_(size), buffers_(buffers) {}

    // Takes the next piece of the stream; throws on a stream it cannot read, and when the
    // queue's consumer has stopped.
    void feed(std::string_view chunk);

  private:
    static constexpr std::size_t MAX_LINE = 4096;

    void parse_header();
    void start_picture();
    void finish_picture();

    BoundedQueue<PicturePtr>& queue_;
    StreamSize& size_;
    PictureBuffers& buffers_;
    std::string line_;
    std::shared_ptr<Picture> picture_;  // the one being filled
    std::size_t filled_ = 0;
    cv::Size frame_{}, chroma_{}, grid_{};
};

}  // namespace brindo
