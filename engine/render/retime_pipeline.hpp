// The parts a re-timing run is built from, each shared by its threads: where they wait for
// one another, the stretches of source between distinct pictures, the buffers and flow
// measurers they share, and the flow stage that turns decoded pictures into stretches.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/base/bounded_queue.hpp"
#include "engine/render/picture_buffers.hpp"
#include "engine/render/retime.hpp"
#include "engine/render/retime_internal.hpp"
#include "engine/render/y4m_reader.hpp"

namespace brindo {

// Where output frame k falls in the source: the frame position x = source time * fps, and
// whether it is a source frame as it is (then `at` is that frame, else x).
struct SourcePoint {
    double x = 0;
    bool exact = false;
    double at = 0;
};
SourcePoint source_point(const RetimeSpec& spec, long long k);

// Where the run's threads wait for one another: one lock and one signal for every flow and
// every made frame, and the stop that wakes every waiter.
class Board {
  public:
    // Waits until `done()` holds; false when the run stopped first.
    template <typename Done>
    bool wait(Done done) {
        std::unique_lock lock(lock_);
        changed_.wait(lock, [&] { return stopped_ || done(); });
        return done();
    }
    // Runs `set` under the lock, then wakes the waiters.
    template <typename Set>
    void post(Set set) {
        {
            std::lock_guard guard(lock_);
            set();
        }
        changed_.notify_all();
    }
    void stop() {
        post([this] { stopped_ = true; });
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool stopped_ = false;
};

// Thrown on a thread of the run that was waiting when the run stopped: it just ends.
struct RunStopped {};

// A pair's flow as a worker measures it; `done` (on the board) once `flow` or `error` is set.
struct FlowResult {
    std::shared_ptr<const PairFlow> flow;
    std::exception_ptr error;
    bool done = false;
};

// A stretch of the source between two neighbouring distinct pictures: frame positions from
// a_first (included) to b_first (excluded) show `a` or lie between `a` and `b`. The last one
// has no `b`; its picture holds to the end.
struct Segment {
    PicturePtr a{}, b{};
    long long a_first = 0, b_first = 0;
    std::shared_ptr<FlowResult> flow{};  // only where some output frame falls in between
    long long source_frames = 0;         // for the last segment: frames decoded in all
};

// One output frame on its way to the encoder: a source picture that goes out as it is, or a
// picture a worker is making; `done` (on the board) once its bytes or its error are there.
struct OutFrame {
    PicturePtr shown;
    PictureBuffers::Buffer made{nullptr, {nullptr}};
    std::exception_ptr error;
    bool done = false;
};
using OutFramePtr = std::shared_ptr<OutFrame>;

// Flow measurers the workers share: each keeps two DIS instances with their pyramids, tens of
// megabytes, so there are fewer of them than workers; a few flows at a time keep well ahead.
class FlowMeters {
  public:
    explicit FlowMeters(std::size_t count);
    // Waits for a free measurer, measures with it and gives it back.
    PairFlow measure(const cv::Mat& a, const cv::Mat& b);

  private:
    std::mutex lock_;
    std::condition_variable returned_;
    std::vector<std::unique_ptr<FlowMeter>> free_;
};

// What a worker keeps from task to task: its own synthesiser (with its buffers), and where
// its time went.
struct Worker {
    // Pictures and flows are made side by side, each on one worker's thread.
    FrameSynthesiser synthesiser{false};
    double flow_seconds = 0;
    double synthesis_seconds = 0;
};
using Task = std::function<void(Worker&)>;

// Turns decoded frames into segments on its own thread: repeated pictures extend their
// anchor, and each pair that an output frame falls inside is handed to `measure`, whose
// flow the workers find ahead of the frames that need it.
class FlowStage {
  public:
    using Measure =
        std::function<std::shared_ptr<FlowResult>(const PicturePtr&, const PicturePtr&)>;
    FlowStage(const RetimeSpec& spec, BoundedQueue<PicturePtr>& frames,
              BoundedQueue<Segment>& segments, Measure measure)
        : spec_(spec), frames_(frames), segments_(segments), measure_(std::move(measure)) {}

    // The thread's body: segments until the frames end, then the frames' error passed on.
    void run();
    long long decoded() const { return decoded_; }

  private:
    void produce();
    bool made_between_near(long long a_first, long long b_first) const;
    bool falls_between(long long a_first, long long b_first);

    const RetimeSpec& spec_;
    BoundedQueue<PicturePtr>& frames_;
    BoundedQueue<Segment>& segments_;
    Measure measure_;
    long long next_ = 0;  // the first output frame not yet planned for
    long long decoded_ = 0;
};

}  // namespace brindo
