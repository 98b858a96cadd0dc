/*
 * Checks quad_sqrt, quad_exp and quad_erf against reference quad-doubles, requiring relative error
 * below 1e-60. Each reference is four doubles normalized by quad_renormalize, and the error is
 * measured on the leading component of the difference. Cases include a tiny exp result, erf close
 * to and at 1, its odd symmetry, and the square root of zero.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "core/quad_double_functions.hpp"

using namespace korvane;

namespace {

// Components of the exact values rounded one after the other (from mpmath at 100 digits).
QuadDouble exact(double c0, double c1, double c2, double c3) {
    // The fifth input is 0.0, so only the four given parts are renormalized.
    return quad_renormalize(c0, c1, c2, c3, 0.0);
}

double relative_error(const QuadDouble& got, const QuadDouble& want) {
    // After subtraction the leading component holds the size of the error, so the lower ones are
    // ignored.
    return std::fabs((got - want).c[0]) / std::fabs(want.c[0]);
}

}  // namespace

TEST(QuadDoubleFunctions, SquareRootExponentialAndErrorFunctionToAbout1e60) {
    const QuadDouble sqrt2 = exact(0x1.6a09e667f3bcdp+0, -0x1.bdd3413b26456p-54,
                                   0x1.57d3e3adec175p-108, 0x1.2775099da2f59p-164);
    EXPECT_LT(relative_error(quad_sqrt(QuadDouble(2.0)), sqrt2), 1e-60);
    EXPECT_LT(relative_error(quad_exp(QuadDouble(2.75)),
                             exact(0x1.f49070bdbe8fdp+3, 0x1.67751198a5b27p-52,
                                   0x1.7bae130794b49p-107, -0x1.77f04f082b818p-162)),
              1e-60);
    // exp(-169) is about 2^-244, yet the bound stays relative, at 1e-60.
    EXPECT_LT(relative_error(quad_exp(QuadDouble(-169.0)),
                             exact(0x1.22ee965fbfd1bp-244, 0x1.3c7af19b9a913p-302,
                                   -0x1.69faf92a8792dp-358, 0x1.6881a3bb4a489p-412)),
              1e-60);
    EXPECT_LT(relative_error(quad_erf(QuadDouble(0.5)),
                             exact(0x1.0a7ef5c18edd2p-1, 0x1.5e809f1a31a28p-56,
                                   -0x1.5acf7dea484ecp-110, -0x1.1a8c6c3c82ca8p-164)),
              1e-60);
    // erf(7) = 1 - 4.2e-23: the series of positive terms keeps the tail.
    EXPECT_LT(relative_error(quad_erf(QuadDouble(7.0)),
                             exact(0x1.0000000000000p+0, -0x1.94a28136fa731p-75,
                                   -0x1.491f9e70583a0p-129, 0x1.bc40097883699p-183)),
              1e-60);
    // Here erf differs from 1 only near 2^-230, and the reference needs just three components.
    EXPECT_LT(relative_error(quad_erf(QuadDouble(12.5)),
                             exact(0x1.0000000000000p+0, -0x1.1345b1de4a541p-230,
                                   0x1.cf0c6804c6718p-285, 0.0)),
              1e-60);
    // At 13 the leading component is exactly 1.0.
    EXPECT_EQ(quad_erf(QuadDouble(13.0)).c[0], 1.0);
    // erf is odd, so the leading parts at plus and minus 0.5 must match exactly apart from sign.
    EXPECT_EQ(quad_erf(QuadDouble(-0.5)).c[0], -quad_erf(QuadDouble(0.5)).c[0]);
    EXPECT_EQ(quad_sqrt(QuadDouble(0.0)).c[0], 0.0);
}
