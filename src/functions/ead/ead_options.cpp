#include "functions/ead/ead_options.hpp"

#include <cmath>
#include <initializer_list>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/checked.hpp"
#include "functions/ead/ead_moments.hpp"

namespace korvane {

namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
// Column k is (k! S_k) / cutoff^(2k), S_k the sum of the squared moments of
// degree up to k: at least the square of the degree-0 density (Z exp(-eta
// (r - rs)^2) fc summed over the neighbours), and growing about like exp(r^2)
// at high degrees. 150! (5.7e262) leaves S_k 45 orders of magnitude; from 167
// on, water and silicon overflow k! S_k at cutoffs 6 to 10.
constexpr std::int32_t kLargestDegree = 150;

}  // namespace

EadSizes ead_sizes(const EadOptions& o) {
    const std::string columns_message = "EAD feature count does not fit in 64 bits";
    const auto e = checked_cast<std::int64_t, std::overflow_error>(o.eta.size(), columns_message);
    const auto r = checked_cast<std::int64_t, std::overflow_error>(o.rs.size(), columns_message);
    const std::int64_t radial = checked_mul<std::overflow_error>(r, e, columns_message);
    const std::int64_t degree_count = static_cast<std::int64_t>(o.max_degree) + 1;
    const std::optional<std::int64_t> columns = try_mul(radial, degree_count);
    // radial >= 0: out of range, a negative degree count is clamped, a positive refused.
    if (!columns && degree_count > 0) throw std::overflow_error(columns_message);

    EadSizes sizes;
    sizes.columns = columns ? *columns : kMin;
    if (o.max_degree < 0) return sizes;
    const std::optional<std::int64_t> moments = ead_moment_count(o.max_degree);
    if (!moments) throw std::overflow_error("EAD moment count does not fit in 64 bits");
    sizes.moments = *moments;
    const std::string scratch_message = "EAD moment scratch does not fit in 64 bits";
    sizes.scratch = checked_mul<std::overflow_error>(sizes.moments, radial, scratch_message);
    (void)checked_mul<std::overflow_error>(sizes.scratch, std::int64_t{sizeof(double)},
                                           scratch_message);
    return sizes;
}

void validate_ead_options(const EadOptions& o) {
    const char* const message = "invalid EAD parameters";
    if (o.max_degree < 0 || !(o.cutoff > 0.0) || o.eta.empty() || o.rs.empty())
        throw std::invalid_argument(message);
    // k! S_k of the largest degree, and cutoff^(2k) below 1 (smallest at the
    // largest degree), must stay finite and non-zero for the columns to be.
    if (o.max_degree > kLargestDegree ||
        std::pow(o.cutoff, static_cast<double>(2 * o.max_degree)) == 0.0)
        throw std::invalid_argument(message);
    for (const std::vector<double>* values : {&o.eta, &o.rs})
        for (const double v : *values)
            if (!std::isfinite(v)) throw std::invalid_argument(message);
}

}  // namespace korvane
