// The current user's login start values (the registry Run key on Windows). Other systems
// have no such key: there the value reads as unreadable and writing does nothing.
#pragma once

#include <string>

namespace brindo::os {

// What the current user's login start value holds.
struct StoredValue {
    enum Kind { absent, holds_text, not_text, unreadable } kind = absent;
    std::string text;
};

// Reads / writes the value `name` under the current user's Run key. Elsewhere the value is
// reported unreadable and writing does nothing.
StoredValue read_run_value(const std::string& name);
bool write_run_value(const std::string& name, const std::string& data);

}  // namespace brindo::os
