/*
 * Checks the coupling pieces of the SO(4) bispectrum: clebsch_gordan, the lists and closed-form
 * counts of (j1, j2, j) triples, and the U array's layout and values. clebsch_gordan takes doubled
 * angular momenta and projection indices counted from 0, so m1 in 0..j1 stands for m = m1 - j1/2.
 * A U array holds one (j + 1) x (j + 1) block per layer j, stored back to back at the offsets
 * so4_layer_offsets gives.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "functions/pyxtal/so4_bispectrum.hpp"
#include "functions/pyxtal/so4_u_array.hpp"

using namespace korvane;

TEST(ClebschGordan, KnownValues) {
    EXPECT_EQ(clebsch_gordan(0, 0, 0, 0, 0), 1.0);
    // j1 = j2 = 1 is spin 1/2 coupled to 0; index 0 is m = -1/2 and index 1 is m = +1/2, so this
    // is <1/2 -1/2; 1/2 1/2 | 0 0>.
    EXPECT_NEAR(clebsch_gordan(1, 1, 0, 0, 1), -1.0 / std::sqrt(2.0), 1e-15);
    EXPECT_NEAR(clebsch_gordan(1, 1, 0, 1, 0), 1.0 / std::sqrt(2.0), 1e-15);
    // Both at m = -1/2 give M = -1 in j = 1, the stretched state, with coefficient 1.
    EXPECT_NEAR(clebsch_gordan(1, 1, 2, 0, 0), 1.0, 1e-15);
    EXPECT_NEAR(clebsch_gordan(1, 1, 2, 0, 1), 1.0 / std::sqrt(2.0), 1e-15);
    // The two mixed orders of spin 1/2 into j = 1 must agree exactly, not just within rounding.
    EXPECT_EQ(clebsch_gordan(1, 1, 2, 1, 0) - clebsch_gordan(1, 1, 2, 0, 1), 0.0);
    EXPECT_EQ(clebsch_gordan(2, 2, 2, 0, 0), 0.0);  // coupled m outside -1 .. 1
    EXPECT_EQ(clebsch_gordan(2, 1, 2, 0, 0), 0.0);  // odd j1 + j2 + j
}

// <j1 m1; 1/2 +-1/2 | j1 + 1/2, m1 +- 1/2> = sqrt((j1 +- m1 + 1) / (2 j1 + 1)).
TEST(ClebschGordan, StretchedSpinHalfClosedForm) {
    // j1 up to 9 covers spins 0 to 9/2, and m1 indexes every projection.
    for (int j1 = 0; j1 <= 9; ++j1)
        for (int m1 = 0; m1 <= j1; ++m1) {
            const double m = (2.0 * m1 - j1) / 2.0;
            const double j = j1 / 2.0;
            EXPECT_NEAR(clebsch_gordan(j1, 1, j1 + 1, m1, 1), std::sqrt((j + m + 1) / (2 * j + 1)),
                        1e-14);
            EXPECT_NEAR(clebsch_gordan(j1, 1, j1 + 1, m1, 0), std::sqrt((j - m + 1) / (2 * j + 1)),
                        1e-14);
        }
}

TEST(ClebschGordan, OrthonormalOverPairsOfOneCoupledIndex) {
    // j1 = 4 and j2 = 3 are spins 2 and 3/2, so every odd ja from 1 to 7 (spin 1/2 to 7/2) is
    // reachable.
    const int j1 = 4;
    const int j2 = 3;
    for (int ja = 1; ja <= 7; ja += 2)
        for (int jb = 1; jb <= 7; jb += 2)
            for (int M = 0; M <= std::min(ja, jb); ++M) {
                // Coupled m is M - ja/2 for ja; use the same physical m for jb.
                const int twice_m = 2 * M - ja;
                // jb needs the same parity as twice_m and |twice_m| <= jb; for example, ja = 1 and
                // M = 0 give twice_m = -1, which every odd jb can use.
                if ((twice_m + jb) % 2 != 0 || std::abs(twice_m) > jb) continue;
                double sum = 0.0;
                for (int m1 = 0; m1 <= j1; ++m1)
                    for (int m2 = 0; m2 <= j2; ++m2)
                        if ((2 * m1 - j1) + (2 * m2 - j2) == twice_m)
                            sum += clebsch_gordan(j1, j2, ja, m1, m2) *
                                   clebsch_gordan(j1, j2, jb, m1, m2);
                // Summed over m1 and m2, the products give 1 for the same j and 0 otherwise.
                EXPECT_NEAR(sum, ja == jb ? 1.0 : 0.0, 1e-13) << ja << "," << jb << "," << M;
            }
}

TEST(BispectrumTriples, ListsOfTheDefaults) {
    // jmax 6, diagonal 3, mode false give 30 triples; the first seven fix the order of the list.
    const std::vector<BispectrumTriple> t = bispectrum_index_triples(6, 3, false);
    ASSERT_EQ(t.size(), 30u);
    const int first[7][3] = {{0, 0, 0}, {1, 0, 1}, {1, 1, 2}, {2, 0, 2}, {2, 1, 3}, {2, 2, 2}, {2, 2, 4}};
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(t[i].j1, first[i][0]);
        EXPECT_EQ(t[i].j2, first[i][1]);
        EXPECT_EQ(t[i].j, first[i][2]);
    }
    const std::vector<BispectrumTriple> d = bispectrum_index_triples(3, 3, true);
    const int kind3[8][3] = {{0, 0, 0}, {1, 0, 1}, {1, 1, 2}, {2, 0, 2},
                             {2, 1, 3}, {2, 2, 2}, {3, 0, 3}, {3, 2, 3}};
    ASSERT_EQ(d.size(), 8u);
    // j1 * 100 + j2 * 10 + j packs each triple into one number, since all values are below 10.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(d[i].j1 * 100 + d[i].j2 * 10 + d[i].j,
                                          kind3[i][0] * 100 + kind3[i][1] * 10 + kind3[i][2]);
    // With jmax 3 in mode true, diagonals 2, 1 and 0 give 4, 7 and 15 triples.
    EXPECT_EQ(bispectrum_index_triples(3, 2, true).size(), 4u);
    EXPECT_EQ(bispectrum_index_triples(3, 1, true).size(), 7u);
    EXPECT_EQ(bispectrum_index_triples(3, 0, true).size(), 15u);
}

TEST(BispectrumTriples, ClosedFormCountMatchesTheList) {
    // The closed-form count must equal the list length for every jmax up to 40, each diagonal from
    // -1 to 4, and both modes.
    for (int jmax = 0; jmax <= 40; ++jmax)
        for (int diagonal : {-1, 0, 1, 2, 3, 4})
            for (bool mode : {false, true})
                EXPECT_EQ(bispectrum_triple_count(jmax, diagonal, mode),
                          static_cast<std::int64_t>(bispectrum_index_triples(jmax, diagonal, mode).size()))
                    << jmax << "," << diagonal << "," << mode;
    // At jmax 2147483646 the count is -1 for diagonal 3 in mode false, and 2147483647, the largest
    // 32-bit signed value, for diagonal 2 in mode true; jmax -1 gives 0.
    EXPECT_EQ(bispectrum_triple_count(2147483646, 3, false), -1);
    EXPECT_EQ(bispectrum_triple_count(2147483646, 2, true), 2147483647);
    EXPECT_EQ(bispectrum_triple_count(-1, 3, true), 0);
}

TEST(So4UArray, SizesAndOffsets) {
    // The size is the sum of (j + 1)^2 for j = 0..jmax, e.g. 1 + 4 + 9 + 16 = 30 for jmax 3; the
    // offsets are its prefix sums 0, 1, 5, 14. A jmax of 2147483646 gives -1.
    EXPECT_EQ(so4_u_array_size(0), 1);
    EXPECT_EQ(so4_u_array_size(3), 1 + 4 + 9 + 16);
    EXPECT_EQ(so4_u_array_size(2147483646), -1);
    EXPECT_EQ(so4_layer_offsets(3), (std::vector<std::int32_t>{0, 1, 5, 14}));
}

TEST(So4UArray, ZeroVectorIsTheUnitOfLayerZero) {
    const std::vector<std::int32_t> q = so4_layer_offsets(4);
    // Filled with 7 + 7i first, so any entry left unwritten fails the check.
    std::vector<Complex> u(static_cast<std::size_t>(so4_u_array_size(4)), Complex{7.0, 7.0});
    // At the zero vector layer 0 is 1 and every higher layer is all zeros, not an identity.
    so4_u_array(0.0, 0.0, 0.0, 4, q.data(), 3.0, 0.99, 0.0, u.data());
    EXPECT_EQ(u[0].re, 1.0);
    EXPECT_EQ(u[0].im, 0.0);
    for (std::size_t i = 1; i < u.size(); ++i) EXPECT_EQ(std::abs(u[i].re) + std::abs(u[i].im), 0.0);
}

// Each layer of a single neighbour's U is a unitary matrix (an SU(2)
// representation); layer 1 is built from the Cayley-Klein parameters a and b.
TEST(So4UArray, LayersAreUnitary) {
    const int jmax = 6;
    const std::vector<std::int32_t> q = so4_layer_offsets(jmax);
    std::vector<Complex> u(static_cast<std::size_t>(so4_u_array_size(jmax)));
    const double x = 0.4, y = -1.3, z = 0.9, rc = 2.5, rfac0 = 0.99363, rmin0 = 0.1;
    so4_u_array(x, y, z, jmax, q.data(), rc, rfac0, rmin0, u.data());
    for (int j = 0; j <= jmax; ++j) {
        const int w = j + 1;
        // e(row, col) reads entry (row, col) of layer j as a std::complex.
        auto e = [&](int row, int col) {
            const Complex c = u[static_cast<std::size_t>(q[j] + row * w + col)];
            return std::complex<double>(c.re, c.im);
        };
        for (int a = 0; a < w; ++a)
            for (int b = 0; b < w; ++b) {
                std::complex<double> dot = 0.0;
                // Rows of each layer must be orthonormal: the sum over k of e(a, k) conj(e(b, k))
                // is 1 for a = b and 0 otherwise, to 1e-13.
                for (int k = 0; k < w; ++k) dot += e(a, k) * std::conj(e(b, k));
                EXPECT_NEAR(std::abs(dot - (a == b ? 1.0 : 0.0)), 0.0, 1e-13) << j;
            }
    }
    const double r = std::sqrt(x * x + y * y + z * z);
    // theta maps r in [rmin0, rc] onto [0, rfac0 pi].
    const double theta = (r - rmin0) * rfac0 * M_PI / (rc - rmin0);
    const std::complex<double> a(std::cos(theta), -z * std::sin(theta) / r);
    // |a|^2 + |b|^2 = cos^2 theta + sin^2 theta (x^2 + y^2 + z^2)/r^2 = 1, which is what makes
    // layer 1 unitary.
    const std::complex<double> b(y * std::sin(theta) / r, -x * std::sin(theta) / r);
    const std::complex<double> layer1[2][2] = {{std::conj(a), -std::conj(b)}, {b, a}};
    for (int row = 0; row < 2; ++row)
        for (int col = 0; col < 2; ++col) {
            // Layer 1 starts at offset 1 and has rows of 2.
            const Complex c = u[static_cast<std::size_t>(1 + row * 2 + col)];
            EXPECT_NEAR(std::abs(std::complex<double>(c.re, c.im) - layer1[row][col]), 0.0, 1e-15);
        }
}
