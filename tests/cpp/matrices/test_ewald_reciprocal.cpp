/*
 * Compares ewald_reciprocal_vectors with a brute-force scan over integer triples (h, k, l). The
 * vectors must agree in count and order, and each component and weight must agree bit for bit. A
 * cubic and a sheared cell are checked, and cutoffs far too large to enumerate must throw
 * invalid_argument.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "core/batch.hpp"
#include "functions/matrices/ewald_matrix.hpp"

using namespace korvane;

namespace {

constexpr double kTwoPi = 6.283185307179586;

// Every reciprocal vector with |h|, |k|, |l| <= range inside g_cut, in loop order.
std::vector<ReciprocalVector> brute_force(const Cell& inverse, double g_cut, double alpha,
                                          int range) {
    std::vector<ReciprocalVector> out;
    for (int h = -range; h <= range; ++h)
        for (int k = -range; k <= range; ++k)
            for (int l = -range; l <= range; ++l) {
                ReciprocalVector v;
                for (int c = 0; c < 3; ++c)
                    v.g[c] = (h * (inverse[3 * c] * kTwoPi) + k * (inverse[3 * c + 1] * kTwoPi)) +
                             l * (inverse[3 * c + 2] * kTwoPi);
                const double g2 = (v.g[0] * v.g[0] + v.g[1] * v.g[1]) + v.g[2] * v.g[2];
                // The g2 > 1e-24 bound drops h = k = l = 0, whose g2 is zero and would divide the
                // weight by zero.
                if (g2 > 1e-24 && g2 <= g_cut * g_cut) {
                    // For the cube of edge 3, h = 1 gives |g| = 2 pi / 3, about 2.094, and g2
                    // about 4.386; with alpha 0.7 the weight is exp(-4.386 / 1.96) / 4.386, about
                    // 0.0243.
                    v.weight = std::exp(-g2 / ((alpha * 4.0) * alpha)) / g2;
                    out.push_back(v);
                }
            }
    return out;
}

void expect_same(const std::vector<ReciprocalVector>& a, const std::vector<ReciprocalVector>& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        for (int c = 0; c < 3; ++c) EXPECT_EQ(a[i].g[c], b[i].g[c]) << i;
        EXPECT_EQ(a[i].weight, b[i].weight) << i;
    }
}

Cell sheared_cubic(double edge, double degrees) {
    const double t = degrees * 3.141592653589793 / 180.0;
    return {edge, 0, 0, edge * std::cos(t), edge * std::sin(t), 0, 0, 0, edge};
}

}  // namespace

TEST(EwaldReciprocal, CubicCellKeepsEveryVectorInsideTheCutoff) {
    const Cell cell{3, 0, 0, 0, 3, 0, 0, 0, 3};
    const Cell inverse = invert_cell(cell);
    expect_same(ewald_reciprocal_vectors(cell, inverse, 9.0, 0.7),
                brute_force(inverse, 9.0, 0.7, 12));
}

// The bound g_cut / |b_k| misses 378 of these 1832 vectors.
TEST(EwaldReciprocal, ObliqueCellKeepsEveryVectorInsideTheCutoff) {
    const Cell cell = sheared_cubic(3.0, 30.0);
    const Cell inverse = invert_cell(cell);
    const std::vector<ReciprocalVector> kept = ewald_reciprocal_vectors(cell, inverse, 20.0, 1.1);
    EXPECT_EQ(kept.size(), 1832u);
    expect_same(kept, brute_force(inverse, 20.0, 1.1, 30));
}

TEST(EwaldReciprocal, RangeThatDoesNotFitIsRefused) {
    const Cell cell{3, 0, 0, 0, 3, 0, 0, 0, 3};
    const Cell inverse = invert_cell(cell);
    // 1e10 / 2.094 is about 4.8e9, more than a 32-bit int holds; 1e300 is further still.
    for (double g_cut : {1e300, 1e10}) {
        try {
            ewald_reciprocal_vectors(cell, inverse, g_cut, 1.0);
            FAIL() << g_cut;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "invalid matrix descriptor parameters");
        }
    }
}
