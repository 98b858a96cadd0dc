#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "functions/ead/ead_moments.hpp"

using namespace korvane;

namespace {

// n (n + 1) (n + 2) / 6 with n = max_degree + 1 in 128 bits, as an oracle.
std::optional<std::int64_t> wide_count(std::int32_t max_degree) {
    const unsigned __int128 n = static_cast<unsigned __int128>(max_degree) + 1;
    const unsigned __int128 count = n * (n + 1) * (n + 2) / 6;
    if (count > static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max()))
        return std::nullopt;
    return static_cast<std::int64_t>(count);
}

}  // namespace

TEST(EadMoments, CountMatchesTheListForSmallDegrees) {
    for (std::int32_t d = 0; d <= 12; ++d)
        EXPECT_EQ(ead_moment_count(d), static_cast<std::int64_t>(build_ead_moments(d).size()));
}

TEST(EadMoments, CountIsExactUpToTheEdgeOf64Bits) {
    // The count passes 2^63 between degrees 3810776 and 3810777; every residue
    // of the degree modulo 6 is met on each side.
    for (std::int32_t d = 3810760; d <= 3810790; ++d) EXPECT_EQ(ead_moment_count(d), wide_count(d));
    EXPECT_TRUE(ead_moment_count(3810770).has_value());
    EXPECT_FALSE(ead_moment_count(3810790).has_value());
    EXPECT_EQ(ead_moment_count(std::numeric_limits<std::int32_t>::max()), std::nullopt);
}
