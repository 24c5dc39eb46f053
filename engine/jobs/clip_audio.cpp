#include "engine/jobs/clip_audio.hpp"

#include <filesystem>
#include <system_error>

#include "engine/analysis/analysis.hpp"
#include "engine/base/steps.hpp"
#include "engine/jobs/output_check.hpp"
#include "engine/sys/atomic_file.hpp"
#include "engine/sys/job_context.hpp"
#include "engine/sys/paths.hpp"

namespace brindo {
namespace fs = std::filesystem;

namespace {

// Removes the unfinished file however the step ends; once it took the output's place there is
// nothing left to remove.
struct RemoveOnExit {
    fs::path path;
    ~RemoveOnExit() {
        std::error_code ignored;
        fs::remove(path, ignored);
    }
};

}  // namespace

bool wants_audio(const Json& body) {
    return json_truthy(optional_field(body, "audio"));
}

AudioPiece constant_speed_audio(double source_seconds, double speed, const std::string& render,
                                std::optional<double> rate) {
    const std::optional<VideoFacts> facts = read_video_facts(render);
    double shown = source_seconds / speed;
    if (facts && facts->frames > 0) {
        shown = rate ? static_cast<double>(facts->frames) / *rate : facts->seconds();
    }
    return {.play = speed == 1.0 ? AudioPlay::keep : AudioPlay::tempo,
            .source_start = 0.0,
            .source_end = source_seconds,
            .speed = speed,
            .output_seconds = shown};
}

bool add_clip_audio(JobContext& job, const OutputReservation& output,
                    const std::string& source_path, const SecondsRange& range,
                    const std::vector<AudioPiece>& pieces, double expected_seconds,
                    std::optional<double> rate) {
    StepScope step(job.steps(), "add audio");
    // Beside the output, so that putting it in place is a rename within one folder; its name
    // is a temporary render's, so a file left by a crash is swept at the next start.
    const fs::path part = output.another_work_path();
    const LiveEntry live(job, LiveKind::temp_file, part);
    const RemoveOnExit remove{part};
    try {
        if (!mux_clip_audio(job, output.work_text(), source_path, range.start, range.duration,
                            pieces, path_to_utf8(part))) {
            return true;  // nothing to lay: the source has no sound
        }
        require_good_video(part, expected_seconds, rate, "", VideoRole::output);
        move_file_into_place(part, output.work_path());
    } catch (const ProcessError&) {
        // The reason (the encoder's words) has no place in a finished job's record; the
        // notice says what the user gets.
        return false;
    } catch (const BrokenVideoError&) {
        return false;
    } catch (const std::system_error&) {  // the finished file could not take the output's place
        return false;
    }
    return true;
}

void add_notice(Json& record, const std::string& sentence) {
    if (!record.contains("avisos")) record["avisos"] = Json::array();
    record["avisos"].push_back(sentence);
}

}  // namespace brindo
