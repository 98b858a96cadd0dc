/*
 * Checks try_add and try_mul, which give std::nullopt when a sum or product overflows its integer
 * type. The cases sit at the edges of int64, uint64 and int32, and include inputs that are
 * themselves optionals already holding nullopt.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "core/checked.hpp"

using namespace korvane;

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

}  // namespace

TEST(Checked, SumsAndProductsAtTheEdgesOfTheType) {
    EXPECT_EQ(try_add(kMax - 1, 1), kMax);
    EXPECT_EQ(try_add(kMax, 1), std::nullopt);
    EXPECT_EQ(try_add(kMin, -1), std::nullopt);
    EXPECT_EQ(try_add(kMax, kMin), -1);
    // 3037000499 squared is just below the int64 maximum and 3037000500 squared is just above it.
    // kMin times -1 overflows because kMax is one less than -kMin.
    EXPECT_EQ(try_mul(std::int64_t{3037000499}, 3037000499), 9223372030926249001);
    EXPECT_EQ(try_mul(std::int64_t{3037000500}, 3037000500), std::nullopt);
    EXPECT_EQ(try_mul(kMin, -1), std::nullopt);
    EXPECT_EQ(try_mul(kMin, 1), kMin);
    EXPECT_EQ(try_mul(std::uint64_t{1} << 32, std::uint64_t{1} << 31), std::uint64_t{1} << 63);
    EXPECT_EQ(try_mul(std::uint64_t{1} << 32, std::uint64_t{1} << 32), std::nullopt);
    EXPECT_EQ(try_add(std::int32_t{2147483647}, 0), 2147483647);
    EXPECT_EQ(try_add(std::int32_t{2147483647}, 1), std::nullopt);
}

TEST(Checked, AChainFailsOnceAnyStepFails) {
    EXPECT_EQ(try_mul(try_mul(std::int64_t{1} << 31, std::int64_t{1} << 31), 2), std::nullopt);
    // 2^62 times -2 is exactly kMin, so only the sign of the last factor decides whether the chain
    // fails.
    EXPECT_EQ(try_mul(try_mul(std::int64_t{1} << 31, std::int64_t{1} << 31), -2), kMin);
    EXPECT_EQ(try_mul(try_mul(kMax, 2), 0), std::nullopt);
    EXPECT_EQ(try_add(try_add(kMax, 1), -1), std::nullopt);
    EXPECT_EQ(try_add(try_add(std::int32_t{5}, 6), 7), 18);
}
