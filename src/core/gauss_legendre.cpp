/*
 * Computes an n-point Gauss-Legendre rule by Newton's method on the three-term Legendre
 * recurrence, solving only for the nonnegative roots and mirroring each to its negative with the
 * same weight.
 */
#include "core/gauss_legendre.hpp"

#include <cmath>

#include "core/constants.hpp"

namespace korvane {

void gauss_legendre_rule(std::int32_t n, double last_step, double* nodes, double* weights) {
    const double dn = static_cast<double>(n);
    // Only the first (n + 1) / 2 roots are solved; for odd n the middle root writes the same slot
    // twice.
    for (std::int32_t j = 0; j < (n + 1) / 2; ++j) {
        double c = std::cos((static_cast<double>(j) + 0.75) * kPi / (dn + 0.5));
        double derivative = 0.0;
        for (int iteration = 0; iteration < 100; ++iteration) {
            double p_prev = 1.0;  // P_(k-2)
            double p = c;         // P_(k-1)
            for (std::int32_t k = 2; k <= n; ++k) {
                const double dk = static_cast<double>(k);
                const double next = ((2.0 * dk - 1.0) * c * p - (dk - 1.0) * p_prev) / dk;
                p_prev = p;
                p = next;
            }
            // P_n' from P_n and P_(n-1) via n (x P_n - P_(n-1)) / (x^2 - 1).
            derivative = (c * p - p_prev) * dn / (c * c - 1.0);
            const double refined = c - p / derivative;
            const bool done = std::fabs(refined - c) < last_step;
            c = refined;
            if (done) break;
        }
        const double w = 2.0 / ((1.0 - c * c) * derivative * derivative);
        nodes[j] = -c;
        nodes[n - 1 - j] = c;
        weights[j] = w;
        weights[n - 1 - j] = w;
    }
}

}  // namespace korvane
