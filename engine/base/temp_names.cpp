/*
 * Builds a name around a 64-bit random number, zero-padded to 16 digits, from a generator each
 * thread seeds for itself, without locking.
 */
#include "engine/base/temp_names.hpp"

#include <cstdio>
#include <random>

namespace brindo {

std::string random_name(std::string_view prefix, std::string_view suffix) {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(generator()));
    std::string name(prefix);
    name.append(digits).append(suffix);
    return name;
}

}  // namespace brindo
