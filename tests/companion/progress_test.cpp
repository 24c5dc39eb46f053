// The progress route against the real service: a real ramp job's stages in order, fractions
// that never go back and end whole, and the status route's id rules.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "companion/service.hpp"
#include "engine/jobs/clip_jobs.hpp"
#include "tests/companion/service_fixture.hpp"
#include "tests/support/clips.hpp"

namespace brindo {
namespace {
namespace fs = std::filesystem;
using namespace brindo::testkit;

const std::vector<std::string> STAGES = {"recortando",   "analizando", "eligiendo",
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
    }
    EXPECT_TRUE(partway) << "no fraction between 0 and 1 was ever reported";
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
