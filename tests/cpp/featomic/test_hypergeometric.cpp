#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>

#include "functions/featomic/hypergeometric.hpp"

#include "featomic/hypergeometric_reference.inc"

using namespace korvane;

namespace {

struct Case {
    double a, b, z, expected;
};

// M(a, b, z) from mpmath at 40 digits.
const Case kSeries[] = {
    {1.5, 1.5, 0.0, 1.00000000000000000e+00},
    {1.0, 1.0, 2.5, 1.21824939607034732e+01},
    {2.5, 1.5, 7.3, 8.68442624182933105e+03},
    {3.0, 2.5, 29.9, 3.63091905328029922e+13},
    {4.5, 5.5, 30.0, 1.43077631737996387e+12},
    {0.5, 1.5, 12.0, 7.11056248852450426e+03},
};
// Negative z down to -8: an alternating power series, checked against the transformed sum.
const Case kAlternating[] = {
    {2.0, 1.5, -3.0, -2.55288928838885258e-02},
    {3.5, 2.5, -7.9, -8.00806047391630703e-04},
};
// b - a a non-positive integer: Kummer's transformation and a polynomial.
const Case kTerminating[] = {
    {3.5, 1.5, -20.0, 1.66953443417523178e-07},
    {4.5, 2.5, -50.0, 4.75850141061955162e-20},
    {5.0, 3.0, -10.0, 1.21066479366626264e-04},
    {1.5, 1.5, -40.0, 4.24835425529158887e-18},
    {4.0, 2.5, -18.0, 1.15860866803992158e-05},
    {5.5, 3.5, -200.0, 3.35788213915171265e-84},
    {1.5, 1.5, -0.3, 7.40818220681717876e-01},
};
// z < -8, b - a below 2: the scaled series.
const Case kScaledSeries[] = {
    {2.0, 1.5, -12.0, -2.42126763270101349e-03},
    {3.0, 2.5, -25.0, -2.94668157601923257e-05},
    {5.0, 4.5, -33.0, -1.08727597730806249e-07},
    {3.5, 4.5, -20.0, 3.25116283127975948e-04},
    {2.0, 1.5, -40.0, -1.69217279539558510e-04},
    {6.0, 5.5, -60.0, -3.72173767694278773e-10},
};
// z < -(|b| + 30), 0 <= b - a < 2: the two-sided asymptotic form.
const Case kAsymptotic[] = {
    {3.0, 3.5, -60.0, 8.90924750171233228e-06},
    {2.5, 3.5, -100.0, 3.32335097044784245e-05},
    {4.0, 4.5, -80.0, 1.64423195327258970e-07},
};
// b - a >= 2: upwards from the fractional part by the recurrence.
const Case kRecurrence[] = {
    {1.5, 4.5, -15.0, 8.17564812171001631e-02},
    {1.5, 5.5, -45.0, 2.61657243984889654e-02},
    {2.0, 6.5, -70.0, 4.57221125340521225e-03},
    {0.5, 4.5, -9.0, 5.54794190599270487e-01},
    {1.0, 5.5, -36.5, 1.12242484679902055e-01},
};

template <std::size_t K>
void expect_cases(const Case (&cases)[K], double rtol) {
    for (const Case& c : cases)
        EXPECT_NEAR(hyp1f1(c.a, c.b, c.z), c.expected, rtol * std::fabs(c.expected))
            << "a " << c.a << " b " << c.b << " z " << c.z;
}

}  // namespace

TEST(Hyp1f1, PowerSeries) {
    expect_cases(kSeries, 2e-14);
    expect_cases(kAlternating, 2e-14);
}
TEST(Hyp1f1, TerminatingKummerTransformation) { expect_cases(kTerminating, 2e-14); }
TEST(Hyp1f1, ScaledSeriesForLargeNegativeArguments) { expect_cases(kScaledSeries, 2e-14); }
TEST(Hyp1f1, AsymptoticFormForLargeNegativeArguments) { expect_cases(kAsymptotic, 2e-14); }
TEST(Hyp1f1, RecurrenceInTheFirstParameter) { expect_cases(kRecurrence, 2e-14); }

// The LODE arguments a = (n + l + 3) / 2, b = l + 3/2, z = -(k sigma)^2 / 2 up to the
// widest accepted reach: the alternating sums, the recurrence in a and the
// asymptotic form lose up to all digits there, the Kummer-transformed sums none.
TEST(Hyp1f1, LodeArgumentsMatchMpmath) {
    for (const KummerValue& c : kLodeKummerValues)
        EXPECT_NEAR(hyp1f1(c.a, c.b, c.z), c.value, 2e-14 * std::fabs(c.value))
            << "a " << c.a << " b " << c.b << " z " << c.z;
}

// Next to a zero of M every digit of an alternating sum cancels; the
// double-double sum keeps the relative precision.
TEST(Hyp1f1, RelativePrecisionNextToZeros) {
    for (const KummerValue& c : kNearZeroKummerValues)
        EXPECT_NEAR(hyp1f1(c.a, c.b, c.z), c.value, 2e-14 * std::fabs(c.value))
            << "a " << c.a << " b " << c.b << " z " << c.z;
    EXPECT_EQ(hyp1f1(3.5, 2.5, -2.5), 0.0);  // exp(z) (1 - f / b)
}

// The forms meet at f = 8 and f = |b| + 30 (b - a < 2) without a jump.
TEST(Hyp1f1, NoJumpWhereTheFormsMeet) {
    for (int l : {0, 2, 6, 15, 30, 50, 100})
        for (int n : {0, 1, 2, 3, 6, 11, 20}) {
            const double a = (n + l + 3) / 2.0, b = l + 1.5;
            for (double edge : {8.0, b + 30.0}) {
                const double below = hyp1f1(a, b, -edge);
                const double above = hyp1f1(a, b, -std::nextafter(edge, 1e300));
                EXPECT_NEAR(above, below, 2e-14 * std::fabs(below))
                    << "n " << n << " l " << l << " f " << edge;
            }
        }
}

TEST(Hyp1f1, ClosedForms) {
    for (double z : {0.1, 1.0, 5.0, 20.0}) EXPECT_NEAR(hyp1f1(1.0, 1.0, z), std::exp(z), 2e-15 * std::exp(z));
    EXPECT_EQ(hyp1f1(2.7, 0.4, 0.0), 1.0);
    // M(-1, b, z) with b - a = b + 1 > 0 has no shortcut: 1 - z / b.
    EXPECT_NEAR(hyp1f1(-1.0, 2.0, 3.0), -0.5, 1e-15);
    // b - a = -1: exp(z) (1 + z / b).
    EXPECT_NEAR(hyp1f1(3.5, 2.5, -4.0), std::exp(-4.0) * (1.0 - 4.0 / 2.5), 1e-16);
}

TEST(Hyp1f1, AsymptoticSeriesAgreesWithThePowerSeriesAboveThirty) {
    // M(a, b, z) = Gamma(b)/Gamma(a) e^z z^(a - b) (series + O(e^-z)).
    for (double z : {30.5, 40.0, 80.0})
        for (double a : {1.5, 3.0, 5.5}) {
            const double b = 2.5;
            const double full = hyp1f1(a, b, z);
            const double asym = std::tgamma(b) / std::tgamma(a) * std::exp(z) * std::pow(z, a - b) *
                                hyp1f1_asymptotic_series(a, b, z);
            EXPECT_NEAR(asym / full, 1.0, 1e-11) << a << " " << z;
        }
}

TEST(Hyp1f1, LogScaledPowerSeries) {
    // log(M(a, b, z)) - z from mpmath at 40 digits, up to M of about e^2900.
    const Case cases[] = {
        {1.5, 1.5, 30.5, 0.0},
        {3.5, 2.5, 31.0, 2.59525470695686569},
        {22.0, 41.5, 30.5, -1.18128049341632886e+1},
        {86.5, 171.5, 30.5, -1.44458337054665886e+1},
        {90.0, 171.5, 1500.0, -2.05357211960444828e+2},
        {86.5, 171.5, 2910.0, -2.69298292055771933e+2},
        {12.5, 21.5, 64.0, -1.38978695420995145e+1},
        {2.0, 1.5, 700.0, 3.15547196062011413},
        {5.0, 3.5, 1000.0, 8.39053923381042302},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(log_scaled_hyp1f1(c.a, c.b, c.z), c.expected, 2e-15 * (std::fabs(c.expected) + c.z))
            << c.a << " " << c.b << " " << c.z;
}

TEST(Hyp1f1, AsymptoticSeriesMeetsThePowerSeriesAtItsThreshold) {
    // Gamma(a)/Gamma(b) z^(b-a) e^-z M(a, b, z), the value the large-z series
    // approximates, for the radial integrals' a = (n + l + 3)/2, b = l + 3/2.
    for (std::int32_t l : {0, 4, 10, 11, 16, 24, 40, 80, 170})
        for (std::int32_t n : {0, 1, 2, 5, 10, 21}) {
            const double a = (n + l + 3) * 0.5, b = l + 1.5;
            const double z = hyp1f1_asymptotic_threshold(l) * (1.0 + 1e-12);
            const double exact = std::exp((std::log(checked_tgamma(a) / checked_tgamma(b)) +
                                           (b - a) * std::log(z)) +
                                          log_scaled_hyp1f1(a, b, z));
            EXPECT_NEAR(hyp1f1_asymptotic_series(a, b, z) / exact, 1.0, 2e-12) << l << " " << n;
        }
    EXPECT_EQ(hyp1f1_asymptotic_threshold(10), 30.0);
    EXPECT_EQ(hyp1f1_asymptotic_threshold(170), 2910.0);
}

TEST(Hyp1f1, NanSumIsAnOverflow) {
    try {
        hyp1f1(std::nan(""), 1.5, 2.0);
        FAIL() << "no throw";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Featomic radial integral overflow");
    }
    // An infinite sum passes the convergence test first and is returned.
    EXPECT_TRUE(std::isinf(hyp1f1(1.0, 1.0, 1e308)));
}

TEST(CheckedTgamma, RefusesValuesThatAreNotFiniteAndPositive) {
    EXPECT_DOUBLE_EQ(checked_tgamma(4.0), 6.0);
    for (double x : {0.0, -1.0, -0.5, 200.0}) {
        try {
            checked_tgamma(x);
            FAIL() << x;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Featomic radial basis is numerically singular");
        }
    }
}
