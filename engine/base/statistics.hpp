// Small order statistics the analyses and the renders share.
#pragma once

#include <algorithm>
#include <vector>

namespace brindo {

// The middle value, or the mean of the two middle ones; `values` must not be empty.
inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

}  // namespace brindo
