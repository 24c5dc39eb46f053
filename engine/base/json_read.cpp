#include "engine/base/json_read.hpp"

#include <string>

namespace brindo {

namespace {

// The parse error id nlohmann uses for a syntax error in the input.
constexpr int SYNTAX_ERROR_ID = 101;

}  // namespace

Json parse_json_limited(std::string_view text, int max_depth) {
    // The callback sees every container as it opens, with the number of containers already
    // open around it; throwing stops the parser before anything deeper is read.
    const Json::parser_callback_t limit = [max_depth](int depth, Json::parse_event_t event, Json&) {
        const bool opens =
            event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
        if (opens && depth >= max_depth) {
            throw Json::parse_error::create(
                SYNTAX_ERROR_ID, 0,
                "JSON nested deeper than " + std::to_string(max_depth) + " levels", nullptr);
        }
        return true;
    };
    return Json::parse(text, limit);
}

}  // namespace brindo
