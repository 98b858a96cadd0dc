#include "functions/ead/ead_moments.hpp"

#include <stdexcept>

namespace korvane {

std::vector<EadMoment> build_ead_moments(std::int32_t max_degree) {
    std::vector<EadMoment> moments;
    if (max_degree >= 0) {
        // Reserved whole first, so that a list too large to hold fails at once.
        const __int128 n = static_cast<__int128>(max_degree) + 1;
        const __int128 count = n * (n + 1) * (n + 2) / 6;
        if (count > static_cast<__int128>(moments.max_size()))
            throw std::length_error("EAD moment count is too large");
        moments.reserve(static_cast<std::size_t>(count));
    }
    for (std::int32_t degree = 0; degree <= max_degree; ++degree)
        for (std::int32_t lx = 0; lx <= degree; ++lx)
            for (std::int32_t ly = 0; ly <= degree - lx; ++ly)
                moments.push_back(EadMoment{lx, ly, degree - lx - ly, degree});
    return moments;
}

}  // namespace korvane
