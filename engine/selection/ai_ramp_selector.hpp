// Turbo selection: the local finders propose generous pools of slow and fast candidates,
// and a language model, reached through the credits backend, makes the final choice by
// rhythm and narrative. The model sees numbers only (times, per-shot motion and how much
// each candidate stands out in its own shot), never a picture.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/analysis/shots.hpp"
#include "engine/base/json_text.hpp"
#include "engine/selection/backend_client.hpp"

namespace brindo {

inline constexpr int POOL_MAX_SLOW = 20;
inline constexpr int POOL_MAX_FAST = 20;
inline constexpr double POOL_MIN_SEPARATION_SLOW = 2.0;  // seconds between slow candidates
inline constexpr double POOL_MIN_SEPARATION_FAST = 1.0;  // seconds between fast candidates
inline constexpr const char* MODEL = "claude-sonnet-5";
inline constexpr int MAX_REPLY_TOKENS = 1024;
inline constexpr const char* TOOL_NAME = "select_ramps";
inline constexpr const char* MSG_NO_TOOL_USE =
    "Claude no eligio ninguna rampa (respuesta sin tool_use)";

extern const char* const SYSTEM_PROMPT;
// The only tool offered to the model; its keys keep their order at every level.
extern const Json TOOL_SCHEMA;

// What Turbo chose: frame ranges sorted by start, and the credits the backend reported.
struct AiSelection {
    std::vector<FrameRange> slow;
    std::vector<FrameRange> fast;
    std::optional<Json> credits_remaining;
};

// (slow pool, fast pool): the action peak finder with wide limits, then the low-motion
// finder outside the slow candidates. A candidate's id is its position in its pool.
std::pair<std::vector<FrameRange>, std::vector<FrameRange>> build_candidate_pools(
    const std::vector<double>& curve, const std::vector<int>& sample_indices,
    const std::vector<bool>& is_cut, double fps);

// Per shot, the frames of its first and last sample, both inclusive.
std::vector<FrameRange> _shot_frame_ranges(const std::vector<Shot>& shots,
                                           const std::vector<int>& sample_indices);

// Per shot: start_seconds, end_seconds (2 decimals) and mean_motion (3 decimals).
Json _shots_summary(const std::vector<Shot>& shots, const std::vector<int>& sample_indices,
                    const std::vector<double>& curve, double fps);

// The first span holding the frame (ends inclusive); else the last shot; 0 without shots.
int _shot_index_for_frame(long long frame, const std::vector<FrameRange>& spans);

// Mean of the curve over every sample whose frame lies in [start, end]; 0.0 for none.
double _mean_in_range(const std::vector<double>& curve, const std::vector<int>& sample_indices,
                      const FrameRange& range);

// The candidate items of one pool, in pool order, scored against their shot's mean_motion.
Json _candidates_payload(const std::vector<FrameRange>& pool, const std::vector<FrameRange>& spans,
                         const Json& shots_summary, const std::vector<double>& curve,
                         const std::vector<int>& sample_indices, double fps);

// Builds the pools, asks the model once (no call when the slow pool is empty) and returns
// the chosen ranges: ids the pools do not hold are dropped, at most `max_peaks` slow and
// `max_fast_segments` fast survive, and at least one slow range (the earliest candidate)
// always comes back after a call. `slow_intensity` and `fast_intensity` are sent as given.
// Throws BackendError for every failure of the exchange, including a reply without the
// tool's answer or with malformed id lists.
AiSelection select_ramps_with_ai(JobContext& job, const std::string& activation_code,
                                 const std::vector<double>& curve,
                                 const std::vector<int>& sample_indices,
                                 const std::vector<bool>& is_cut, double fps,
                                 long long total_frames, const Json& slow_intensity,
                                 const Json& fast_intensity, bool contrast, bool alternate_rhythm,
                                 int max_peaks = 8, int max_fast_segments = 6);

}  // namespace brindo
