#pragma once
// ln |Gamma(x)| safe to call from several threads at once.

#include <cmath>

namespace korvane {

// The reentrant form: std::lgamma writes the process-wide signgam, a data race
// inside parallel loops. The values are the same.
inline double log_gamma(double x) {
    int sign = 0;
    return lgamma_r(x, &sign);
}

}  // namespace korvane
