#include "engine/render/retime_pipeline.hpp"

#include <cmath>
#include <opencv2/core.hpp>

namespace brindo {
namespace {

// Source times this close to a frame show that frame as it is.
constexpr double EXACT_FRAME_SECONDS = 1e-6;
// Two decoded frames whose flow-grid greys differ by less than this on average are one
// picture repeated (a variable frame rate made constant), never an interpolation anchor.
constexpr double DUPLICATE_MEAN_DIFFERENCE = 0.25;

double mean_difference(const cv::Mat& a, const cv::Mat& b) {
    cv::Mat diff;
    cv::absdiff(a, b, diff);
    return cv::mean(diff)[0];
}

}  // namespace

SourcePoint source_point(const RetimeSpec& spec, long long k) {
    SourcePoint p;
    p.x = spec.source_time(k) * spec.fps;
    const double nearest = std::round(p.x);
    p.exact = std::abs(p.x - nearest) / spec.fps <= EXACT_FRAME_SECONDS;
    p.at = p.exact ? nearest : p.x;
    return p;
}

FlowMeters::FlowMeters(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        free_.push_back(std::make_unique<FlowMeter>(false));
}

PairFlow FlowMeters::measure(const cv::Mat& a, const cv::Mat& b) {
    std::unique_ptr<FlowMeter> meter;
    {
        std::unique_lock lock(lock_);
        returned_.wait(lock, [&] { return !free_.empty(); });
        meter = std::move(free_.back());
        free_.pop_back();
    }
    // Given back however the measurement ends.
    struct Return {
        FlowMeters& meters;
        std::unique_ptr<FlowMeter>& meter;
        ~Return() {
            {
                std::lock_guard guard(meters.lock_);
                meters.free_.push_back(std::move(meter));
            }
            meters.returned_.notify_one();
        }
    } give_back{*this, meter};
    return meter->measure(a, b);
}

void FlowStage::run() {
    std::exception_ptr error;
    try {
        produce();
        error = frames_.error();
    } catch (...) {
        error = std::current_exception();
    }
    segments_.finish(error);
}

void FlowStage::produce() {
    std::optional<PicturePtr> a = frames_.pop();
    if (!a) return;
    long long a_first = decoded_++;
    for (;;) {
        std::optional<PicturePtr> b = frames_.pop();
        if (!b) break;
        const long long index = decoded_++;
        if (made_between_near(a_first, index) &&
            mean_difference((*a)->flow_grey(), (*b)->flow_grey()) < DUPLICATE_MEAN_DIFFERENCE) {
            continue;
        }
        Segment s{.a = *a, .b = *b, .a_first = a_first, .b_first = index};
        if (falls_between(a_first, index)) s.flow = measure_(s.a, s.b);
        if (!segments_.push(std::move(s))) return;
        a = std::move(b);
        a_first = index;
    }
    segments_.push({.a = *a, .a_first = a_first, .source_frames = decoded_});
}

// Whether an output frame still to come is made between two source frames anywhere around
// the pair: only there does it matter that neighbouring pictures are one picture repeated
// (the repeats are then no anchors). Elsewhere every frame goes out as it is, and comparing
// the pictures would cost a resize and a difference for each.
bool FlowStage::made_between_near(long long a_first, long long b_first) const {
    for (long long k = next_; !spec_.output_frames || k < *spec_.output_frames; ++k) {
        const SourcePoint p = source_point(spec_, k);
        if (p.at >= b_first + 1) return false;
        if (!p.exact && p.x > a_first - 1) return true;
    }
    return false;
}

// Whether an output frame still to come lies strictly between the two pictures; moves
// the planning cursor past the stretch.
bool FlowStage::falls_between(long long a_first, long long b_first) {
    bool between = false;
    for (; !spec_.output_frames || next_ < *spec_.output_frames; ++next_) {
        const SourcePoint p = source_point(spec_, next_);
        if (p.at >= b_first) break;
        if (!p.exact && p.x > a_first) between = true;
    }
    return between;
}

}  // namespace brindo
