/*
 * Turns an encoder's text output into a job's overall progress and a guess at the time left. A
 * reader finds the newest time or frame count in each chunk and hands a share of the work to a
 * sink; JobProgress maps that share onto the current stage's slice of the job. Its state sits
 * behind one lock, so workers can report while others take snapshots. The fraction never falls,
 * and after finish() further stages and reports are ignored.
 */
#include "engine/sys/job_progress.hpp"

#include <algorithm>
#include <charconv>
#include <memory>
#include <string>

namespace brindo {
namespace {

// Below this much of the job, or this early, a pace says too little to extrapolate from.
constexpr double MIN_FRACTION_FOR_ESTIMATE = 0.03;
constexpr double MIN_SECONDS_FOR_ESTIMATE = 1.0;
// An encoder's progress line is far shorter; the rest of a chunk is history.
constexpr std::size_t MAX_CARRIED_CHARS = 256;

// "HH:MM:SS.ss" as seconds.
std::optional<double> clock_seconds(std::string_view text) {
    double parts[3] = {0, 0, 0};
    std::size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        const std::size_t stop = i < 2 ? text.find(':', at) : text.size();
        if (stop == std::string_view::npos) return std::nullopt;
        const char* first = text.data() + at;
        const char* last = text.data() + stop;
        const auto [ptr, ec] = std::from_chars(first, last, parts[i]);
        // Each part must be a number to its last character, so "N/A" or a cut-off field is
        // refused.
        if (ec != std::errc() || ptr != last) return std::nullopt;
        at = stop + 1;
    }
    // "00:01:02.50" gives 0 + 60 + 2.5 = 62.5.
    return parts[0] * 3600 + parts[1] * 60 + parts[2];
}

}  // namespace

const char* stage_name(JobStage stage) {
    switch (stage) {
        case JobStage::waiting:
            return "en espera";
        case JobStage::trimming:
            return "recortando";
        case JobStage::analysing:
            return "analizando";
        case JobStage::choosing:
            return "eligiendo";
        case JobStage::rendering:
            return "renderizando";
        case JobStage::joining:
            return "uniendo";
        case JobStage::done:
            return "listo";
    }
    return "listo";
}

JobProgress::JobProgress() : started_(std::chrono::steady_clock::now()) {}

void JobProgress::enter(JobStage stage, double begin, double end) {
    std::lock_guard guard(lock_);
    if (stage_ == JobStage::done) return;
    // The clock restarts when the job leaves the queue, so that waiting time does not spoil the
    // estimate.
    if (stage_ == JobStage::waiting && stage != JobStage::waiting) {
        started_ = std::chrono::steady_clock::now();
    }
    stage_ = stage;
    // A stage cannot start below what was already reached: at 0.4, entering [0.3, 0.6] becomes
    // [0.4, 0.6], and entering [0.1, 0.3] becomes an empty slice at 0.4.
    begin_ = std::clamp(std::max(begin, fraction_), 0.0, 1.0);
    end_ = std::clamp(std::max(end, begin_), 0.0, 1.0);
    fraction_ = begin_;
}

void JobProgress::report(double done) {
    std::lock_guard guard(lock_);
    if (stage_ == JobStage::done) return;
    // Half of a stage covering [0.2, 0.6] is 0.2 + 0.5 * 0.4 = 0.4. Shares above 1 stop at the
    // stage's end, and a late, lower report changes nothing.
    const double at = begin_ + std::clamp(done, 0.0, 1.0) * (end_ - begin_);
    fraction_ = std::max(fraction_, at);
}

void JobProgress::finish() {
    std::lock_guard guard(lock_);
    stage_ = JobStage::done;
    fraction_ = 1.0;
}

ProgressSnapshot JobProgress::snapshot() const {
    std::lock_guard guard(lock_);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    return {.stage = stage_,
            .fraction = fraction_,
            .eta_seconds = stage_ == JobStage::done      ? std::optional<double>(0.0)
                           : stage_ == JobStage::waiting ? std::nullopt
                                                         : remaining_seconds(elapsed, fraction_)};
}

std::optional<double> remaining_seconds(double elapsed, double fraction) {
    if (fraction >= 1.0) return 0.0;
    if (fraction < MIN_FRACTION_FOR_ESTIMATE || elapsed < MIN_SECONDS_FOR_ESTIMATE) {
        return std::nullopt;
    }
    // Assumes the pace so far holds: 30 s for a quarter of the job leaves 30 * 0.75 / 0.25 = 90 s.
    // The minimum fraction above also rules out dividing by zero.
    return elapsed * (1.0 - fraction) / fraction;
}

void report_work(const WorkSink& sink, double done, double total) {
    // Without a sink or a positive total there is nothing to report, and no division by zero.
    if (sink && total > 0) sink(done / total);
}

std::optional<double> last_encoder_time(std::string_view text) {
    std::size_t at = text.rfind("time=");
    while (at != std::string_view::npos) {
        const std::size_t value = at + 5;
        // A value counts only once a separator follows it. Otherwise "time=00:00:1", cut off
        // before its last digit, would pass as one second; the search goes back to an earlier
        // value instead.
        const std::size_t stop = text.find_first_of(" \r\n", value);
        if (stop != std::string_view::npos) {
            if (const auto seconds = clock_seconds(text.substr(value, stop - value))) {
                return seconds;
            }
        }
        // At 0 the next start, at - 1, would wrap to the largest position and search the whole
        // text again without end.
        if (at == 0) break;
        at = text.rfind("time=", at - 1);
    }
    return std::nullopt;
}

std::optional<double> last_encoder_frames(std::string_view text) {
    std::size_t at = text.rfind("frame=");
    while (at != std::string_view::npos) {
        std::size_t value = at + 6;
        // The count may be padded: "frame=  120 fps" gives 120.
        while (value < text.size() && text[value] == ' ')
            ++value;
        const std::size_t stop = text.find_first_of(" \r\n", value);
        if (stop != std::string_view::npos && stop > value) {
            long long frames = 0;
            const auto [ptr, ec] = std::from_chars(text.data() + value, text.data() + stop, frames);
            if (ec == std::errc() && ptr == text.data() + stop) return static_cast<double>(frames);
        }
        if (at == 0) break;
        at = text.rfind("frame=", at - 1);
    }
    return std::nullopt;
}

std::function<void(std::string_view)> encoder_progress_reader(WorkSink sink, double encoder_seconds,
                                                              double encoder_frames) {
    // An empty function tells the caller that there is nothing to read; written this way, the test
    // also refuses a NaN duration.
    if (!sink || !(encoder_seconds > 0)) return {};
    // Shared, so that copies of the returned function continue the same text. It has no lock:
    // chunks must arrive one at a time.
    auto carried = std::make_shared<std::string>();
    return [sink = std::move(sink), seconds = encoder_seconds, frames = encoder_frames,
            carried](std::string_view chunk) {
        carried->append(chunk);
        double done = -1;
        if (const auto t = last_encoder_time(*carried)) done = *t / seconds;
        if (frames > 0) {
            // The further of the two measures wins: 5 of 20 s is 0.25, 180 of 600 frames is 0.3,
            // so 0.3 is reported.
            if (const auto n = last_encoder_frames(*carried)) done = std::max(done, *n / frames);
        }
        if (done >= 0) sink(done);
        // Finished lines are dropped and the unfinished one is kept, so a value split across two
        // chunks is read whole next time.
        const std::size_t line_end = carried->find_last_of("\r\n");
        if (line_end != std::string::npos) carried->erase(0, line_end + 1);
        // Keeps the newest characters only, so output without line ends cannot grow the buffer
        // without limit.
        if (carried->size() > MAX_CARRIED_CHARS) {
            carried->erase(0, carried->size() - MAX_CARRIED_CHARS);
        }
    };
}

}  // namespace brindo
