/*
 * Builds the JSON request bodies of two kinds of job from fixed defaults and the caller's values,
 * letting a test add or replace fields but not remove them.
 */
#include "tests/support/job_bodies.hpp"

namespace brindo::testkit {

Json ramp_job_body(const std::filesystem::path& clip, double start, double end, const Json& extra) {
    Json body = Json::object();
    body["clip_file_path"] = clip.string();
    body["source_start_frame"] = start;
    body["source_end_frame"] = end;
    body["source_fps"] = 30;
    body["slow_intensity"] = 80;
    body["smoothness"] = 50;
    // Assigned last so that extra wins: {"smoothness": 0} replaces the 50 set above.
    for (const auto& [key, value] : extra.items())
        body[key] = value;
    return body;
}

Json speed_up_job_body(const std::filesystem::path& clip, double start, double end, double speed,
                       const Json& extra) {
    Json body = Json::object();
    body["hyperlapse_only"] = true;
    body["clip_file_path"] = clip.string();
    body["source_start_frame"] = start;
    body["source_end_frame"] = end;
    body["source_fps"] = 30;
    body["hyperlapse_speed"] = speed;
    // Same order here: a source_fps of 60 in extra replaces the 30.
    for (const auto& [key, value] : extra.items())
        body[key] = value;
    return body;
}

}  // namespace brindo::testkit
