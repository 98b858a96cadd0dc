#include "functions/ead/ead_moments.hpp"

#include <stdexcept>

#include "core/checked.hpp"

namespace korvane {

std::vector<EadMoment> build_ead_moments(std::int32_t max_degree) {
    std::vector<EadMoment> moments;
    if (max_degree >= 0) {
        // Reserved whole first, so that a list too large to hold fails at once.
        const std::optional<std::int64_t> count = ead_moment_count(max_degree);
        if (!count || static_cast<std::uint64_t>(*count) > moments.max_size())
            throw std::length_error("EAD moment count is too large");
        moments.reserve(static_cast<std::size_t>(*count));
    }
    for (std::int32_t degree = 0; degree <= max_degree; ++degree)
        for (std::int32_t lx = 0; lx <= degree; ++lx)
            for (std::int32_t ly = 0; ly <= degree - lx; ++ly)
                moments.push_back(EadMoment{lx, ly, degree - lx - ly, degree});
    return moments;
}

std::optional<std::int64_t> ead_moment_count(std::int32_t max_degree) {
    // n (n + 1) (n + 2) / 6 with the 2 and the 3 divided out of the factors
    // first, so that only the last product can leave 64 bits.
    std::int64_t f[3] = {static_cast<std::int64_t>(max_degree) + 1,
                         static_cast<std::int64_t>(max_degree) + 2,
                         static_cast<std::int64_t>(max_degree) + 3};
    (f[0] % 2 == 0 ? f[0] : f[1]) /= 2;
    (f[0] % 3 == 0 ? f[0] : f[1] % 3 == 0 ? f[1] : f[2]) /= 3;
    return try_mul(f[0] * f[1], f[2]);
}

}  // namespace korvane
