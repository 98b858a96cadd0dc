#pragma once
// The Cartesian moments of the EAD descriptor, degree by degree.

#include <cstdint>
#include <optional>
#include <vector>

namespace korvane {

struct EadMoment {
    std::int32_t lx = 0;
    std::int32_t ly = 0;
    std::int32_t lz = 0;
    std::int32_t degree = 0;  // lx + ly + lz
};

// For L = 0 .. max_degree, lx = 0 .. L, ly = 0 .. L - lx, lz = L - lx - ly:
// (max_degree + 1)(max_degree + 2)(max_degree + 3) / 6 moments.
std::vector<EadMoment> build_ead_moments(std::int32_t max_degree);

// That count for max_degree >= 0, or nothing when it does not fit in 64 bits.
std::optional<std::int64_t> ead_moment_count(std::int32_t max_degree);

}  // namespace korvane
