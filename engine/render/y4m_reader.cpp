/*
 * Cuts a decoder's byte stream into pictures and queues each one when its last byte arrives. The
 * reader alternates between two states: with a picture open, bytes go into its planes; otherwise
 * they collect into a text line. The header line must come first, since it fixes the plane sizes
 * and releases whoever waits on StreamSize.
 */
#include "engine/render/y4m_reader.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

#include "engine/render/retime_internal.hpp"

namespace brindo {

// When the sizes match, the result is a view of the picture's own bytes, valid only as long as the
// picture.
const cv::Mat& Picture::flow_grey() const {
    std::call_once(grey_once_, [this] {
        if (grid == y.size()) {
            grey_ = y;
        } else {
            cv::resize(y, grey_, grid, 0, 0, cv::INTER_AREA);
        }
    });
    return grey_;
}

const cv::Mat& Picture::chroma() const {
    std::call_once(uv_once_, [this] {
        const cv::Mat planes[] = {u, v};
        cv::merge(planes, 2, uv_);
    });
    return uv_;
}

void StreamSize::set(cv::Size size) {
    std::lock_guard guard(lock_);
    size_ = size;
    known_ = true;
    changed_.notify_all();
}

std::optional<cv::Size> StreamSize::wait() {
    std::unique_lock lock(lock_);
    changed_.wait(lock, [&] { return known_; });
    // A known size of zero width means the stream ended before a header was read.
    if (size_.width > 0) return size_;
    return std::nullopt;
}

void Y4mReader::feed(std::string_view chunk) {
    while (!chunk.empty()) {
        if (picture_) {
            // A chunk may end mid-picture or run into the next line, so only the bytes still
            // lacking are taken.
            const std::size_t n = std::min(chunk.size(), picture_->bytes - filled_);
            std::memcpy(picture_->data.get() + filled_, chunk.data(), n);
            filled_ += n;
            chunk.remove_prefix(n);
            if (filled_ == picture_->bytes) finish_picture();
            continue;
        }
        const std::size_t eol = chunk.find('\n');
        // Without a newline the whole rest is appended and the line continues with the next chunk.
        line_.append(chunk.substr(0, eol));
        if (line_.size() > MAX_LINE) throw std::runtime_error("unexpected decoder stream");
        if (eol == std::string_view::npos) return;
        chunk.remove_prefix(eol + 1);
        if (frame_.width == 0) {
            parse_header();
        } else if (line_.rfind("FRAME", 0) == 0) {
            start_picture();
        } else {
            throw std::runtime_error("unexpected decoder stream line: " + line_);
        }
        line_.clear();
    }
}

void Y4mReader::parse_header() {
    int width = 0, height = 0;
    std::size_t pos = 0;
    while ((pos = line_.find(' ', pos)) != std::string::npos) {
        ++pos;
        if (line_[pos] == 'W') width = std::atoi(line_.c_str() + pos + 1);
        if (line_[pos] == 'H') height = std::atoi(line_.c_str() + pos + 1);
    }
    if (line_.rfind("YUV4MPEG2", 0) != 0 || width <= 0 || height <= 0) {
        throw std::runtime_error("unexpected decoder stream header: " + line_);
    }
    frame_ = {width, height};
    // Chroma rounds up for odd sizes: a width of 5 needs 3 samples.
    chroma_ = {(width + 1) / 2, (height + 1) / 2};
    grid_ = flow_grid_size(frame_);
    size_.set(frame_);
}
void Y4mReader::start_picture() {
    picture_ = std::make_shared<Picture>();
    // 1920x1080 takes 2073600 + 2 * 518400 = 3110400 bytes.
    picture_->bytes =
        static_cast<std::size_t>(frame_.area()) + 2 * static_cast<std::size_t>(chroma_.area());
    picture_->data = buffers_.take(picture_->bytes);
    filled_ = 0;
}
void Y4mReader::finish_picture() {
    Picture& p = *picture_;
    uchar* data = p.data.get();
    p.y = cv::Mat(frame_, CV_8UC1, data);
    p.u = cv::Mat(chroma_, CV_8UC1, data + frame_.area());
    p.v = cv::Mat(chroma_, CV_8UC1, data + frame_.area() + chroma_.area());
    p.grid = grid_;
    // The views are set before this, because consumers receive the picture as const.
    if (!queue_.push(std::move(picture_))) throw std::runtime_error("decoding stopped");
    // An empty pointer is what puts feed back to reading lines.
    picture_.reset();
}

}  // namespace brindo
