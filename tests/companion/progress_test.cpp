// The progress route against the real service: a real ramp job's stages in order, fractions
// that never go back and end whole, the status route's id rules, and estimates that mean
// something early in a job.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "companion/service.hpp"
#include "engine/jobs/clip_jobs.hpp"
#include "tests/companion/service_fixture.hpp"
#include "tests/support/clips.hpp"
#include "tests/support/job_bodies.hpp"

namespace brindo {
namespace {
namespace fs = std::filesystem;
using namespace brindo::testkit;

// A job may be polled before it leaves the wait for its turn.
const std::vector<std::string> STAGES = {"en espera",    "recortando", "analizando", "eligiendo",
                                         "renderizando", "uniendo",    "listo"};

class ProgressRoute : public ::testing::Test {
  protected:
    void SetUp() override {
        ServiceOptions options;
        options.run_job = run_clip_job;
        options.config_path = media / "config.json";
        state = std::make_shared<ServiceState>(options);
        port = start_service(state);
    }
    std::string post_job(const Json& body) {
        return Json::parse(http_post(port, "/aplicar", to_json_line(body)).body).at("job_id");
    }
    TempDir media;
    std::shared_ptr<ServiceState> state;
    unsigned short port = 0;
};

TEST_F(ProgressRoute, ARampJobGoesThroughItsStagesToTheEnd) {
    const fs::path clip = make_test_clip(media.path(), 4.0);
    Json body = Json::parse(R"({"source_start_frame": 0, "source_end_frame": 120,
        "source_fps": 30, "slow_intensity": 60, "smoothness": 50,
        "marker_slow_ranges": [[50, 70]], "marker_fast_ranges": [[90, 110]],
        "custom_name": "progress"})");
    body["clip_file_path"] = clip.string();
    const std::string id = post_job(body);

    std::vector<Json> seen;
    for (int i = 0; i < 3000; ++i) {
        const RawResponse r = http_get(port, "/progreso/" + id);
        ASSERT_EQ(r.status, 200) << r.body;
        seen.push_back(Json::parse(r.body));
        if (seen.back().at("stage") == "listo") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(seen.back().at("stage"), "listo");
    EXPECT_EQ(http_get(port, "/progreso/" + id).body,
              R"({"ok": true, "stage": "listo", "fraction": 1.0, "eta_seconds": 0.0})");
    EXPECT_EQ(Json::parse(http_get(port, "/estado/" + id).body).at("status"), "done");

    std::size_t stage_at = 0;
    double fraction = 0;
    bool partway = false;
    for (const Json& p : seen) {
        const auto it = std::find(STAGES.begin(), STAGES.end(), p.at("stage").get<std::string>());
        ASSERT_NE(it, STAGES.end()) << p.dump();
        const auto index = static_cast<std::size_t>(it - STAGES.begin());
        EXPECT_GE(index, stage_at) << "stage went back: " << p.dump();
        EXPECT_GE(p.at("fraction").get<double>(), fraction) << "fraction went back";
        EXPECT_TRUE(p.at("eta_seconds").is_null() || p.at("eta_seconds").get<double>() >= 0);
        stage_at = index;
        fraction = p.at("fraction").get<double>();
        partway |= fraction > 0 && fraction < 1;
        // The frames engine reads the range itself and writes the output in one pass: there is
        // no trimmed clip to make and no pieces to join.
        EXPECT_NE(p.at("stage"), "recortando");
        EXPECT_NE(p.at("stage"), "uniendo");
    }
    EXPECT_TRUE(partway) << "no fraction between 0 and 1 was ever reported";
}

// A 640x360 clip of `seconds` at 30 fps whose box moves fast only through its middle fifth:
// one clear moment for the analysis to find.
fs::path make_burst_clip(const fs::path& dir, double seconds) {
    const std::string d = std::to_string(seconds);
    const std::string from = std::to_string(seconds * 0.4), to = std::to_string(seconds * 0.6);
    const fs::path clip = dir / ("burst_" + std::to_string(static_cast<int>(seconds)) + ".mp4");
    ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30:duration=" + d, "-f", "lavfi", "-i",
            "color=c=white:size=70x70:rate=30:duration=" + d, "-filter_complex",
            "[0][1]overlay=x='if(between(t," + from + "," + to + "),mod(t*900,W),30)':y=70", "-c:v",
            "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", clip.string()});
    return clip;
}

// What polling a job every 50 ms showed: the first estimate made past a tenth of the job, and
// how much of the job was really left then.
struct EarlyEstimate {
    std::optional<double> fraction, eta_seconds, seconds_left;
    double job_seconds = 0;
    std::string status;
};

// Estimates of the time left are judged after a tenth of the job, when a user starts to read
// them: from then on they must be within a factor of two of the truth. Before the stages were
// weighed by their cost, the trim took a third of a job while counting for a tenth, and the
// first estimates were three to eight times the time left.
TEST_F(ProgressRoute, EstimatesPastATenthAreWithinTwiceTheTimeLeft) {
    using Clock = std::chrono::steady_clock;
    // An estimate needs a second of work behind it, and the fixed costs no pace foretells
    // (starting each encoder) weigh heavily on a job of a few seconds: the jobs measured here
    // last at least eight.
    constexpr double TOO_SHORT_TO_MEASURE = 8.0;  // seconds
    struct Row {
        const char* name;
        double seconds;  // of the clip; doubled while the job is too short to measure
        const char* extra;
    };
    const Row rows[] = {
        {"analysed", 8, R"({"slow_intensity": 60})"},
        {"markers with fast ranges", 8,
         R"({"marker_slow_ranges": [[50, 70]], "marker_fast_ranges": [[10, 40], [90, 115]]})"},
        {"speed-up", 32, R"({"hyperlapse_only": true, "hyperlapse_speed": 3})"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EarlyEstimate seen;
        for (double seconds = row.seconds; seconds <= row.seconds * 8; seconds *= 2) {
            const fs::path clip = make_burst_clip(media.path(), seconds);
            const Json body = ramp_job_body(clip, 0, static_cast<long long>(seconds * 30),
                                            Json::parse(row.extra));
            seen = {};
            const auto started = Clock::now();
            const std::string id = post_job(body);
            std::optional<Clock::time_point> estimated_at;
            for (;;) {
                const Json p = Json::parse(http_get(port, "/progreso/" + id).body);
                const auto now = Clock::now();
                if (p.at("stage") == "listo") {
                    if (estimated_at) {
                        seen.seconds_left =
                            std::chrono::duration<double>(now - *estimated_at).count();
                    }
                    seen.job_seconds = std::chrono::duration<double>(now - started).count();
                    break;
                }
                if (!estimated_at && p.at("fraction").get<double>() >= 0.10 &&
                    !p.at("eta_seconds").is_null()) {
                    estimated_at = now;
                    seen.fraction = p.at("fraction").get<double>();
                    seen.eta_seconds = p.at("eta_seconds").get<double>();
                }
                const Json record = Json::parse(http_get(port, "/estado/" + id).body);
                if (record.at("status") == "error") {
                    seen.status = record.dump();
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (!seen.status.empty() || seen.job_seconds >= TOO_SHORT_TO_MEASURE) break;
        }
        ASSERT_TRUE(seen.status.empty()) << seen.status;
        ASSERT_TRUE(seen.eta_seconds && seen.seconds_left)
            << "no estimate past a tenth in a job of " << seen.job_seconds << " s";
        EXPECT_GE(*seen.eta_seconds, *seen.seconds_left / 2)
            << "at " << *seen.fraction << " of a job of " << seen.job_seconds << " s";
        EXPECT_LE(*seen.eta_seconds, *seen.seconds_left * 2)
            << "at " << *seen.fraction << " of a job of " << seen.job_seconds << " s";
    }
}

TEST_F(ProgressRoute, IdsAreFoundAsTheStatusRouteFindsThem) {
    const std::string id = post_job(Json::object());  // fails at once: no clip path
    wait_for_job(port, id);
    const Json failed = Json::parse(http_get(port, "/progreso/" + id).body);
    EXPECT_EQ(failed.at("ok"), true);
    EXPECT_NE(failed.at("stage"), "listo");
    EXPECT_TRUE(failed.at("eta_seconds").is_null());
    EXPECT_EQ(http_get(port, "/progreso/otro/" + id).body, http_get(port, "/progreso/" + id).body);
    for (const std::string& target :
         {std::string("/progreso/"), "/progreso/" + std::string(32, 'A'),
          "/progreso/" + id + "x"}) {
        const RawResponse r = http_get(port, target);
        EXPECT_EQ(r.status, 404) << target;
        EXPECT_EQ(r.body, R"({"ok": false, "error": "job_id desconocido"})");
    }
    EXPECT_EQ(http_get(port, "/progreso").status, 404);
}

}  // namespace
}  // namespace brindo
