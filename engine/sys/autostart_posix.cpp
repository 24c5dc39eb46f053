/*
 * Answers both calls without touching anything: unreadable on reading, false on writing.
 */
#include "engine/sys/autostart.hpp"

namespace brindo::os {

StoredValue read_run_value(const std::string&) {
    return {StoredValue::unreadable, {}};
}

bool write_run_value(const std::string&, const std::string&) {
    return false;
}

}  // namespace brindo::os
