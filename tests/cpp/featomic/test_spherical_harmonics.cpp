/*
 * Checks real_spherical_harmonics, which writes the real harmonics of orders 0 to l_max for a
 * Cartesian vector into y at index l(l + 1) + m, using a caller-supplied scratch vector. The
 * vector's length never matters, only its direction. The tests compare with tabulated values and
 * tie the first-order terms to y, z and x over r. They pin both poles and the zero vector to the
 * z-axis values, scale vectors down to subnormal size, and check the sum of squares for each order
 * against the addition theorem.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "functions/featomic/spherical_harmonics.hpp"

using namespace korvane;

namespace {

// One input vector v with the 49 expected values, (6 + 1)^2, that a call with l_max 6 must match
// to 1e-14.
struct Reference {
    std::array<double, 3> v;
    std::vector<double> y;  // l = 0 .. 6 at l(l + 1) + m
};

// SciPy's complex harmonics made real: sqrt(2) (-1)^m Re/Im Y_l^|m|.
const Reference kReference[] = {
    {{0.3, -1.2, 0.7}, {2.82094791773878140e-01, -4.12535433268737262e-01, 2.40645669406763352e-01, 1.03133858317184274e-01, -1.94711601491657615e-01, -4.54327070147201362e-01, -8.58739410341019527e-02, 1.13581767536800299e-01, -3.65084252796858189e-01, 2.88552040843243651e-01, -2.53724966673473995e-01, -8.21452336651315729e-02, -3.28467405490802056e-01, 2.05363084162828863e-02, -4.75734312512763990e-01, -2.60806652300623831e-01, 2.98163089332711961e-01, 4.26351465674864483e-01, -1.17703724038461383e-01, 3.62233512407304004e-01, -2.34605712601646532e-01, -9.05583781018259593e-02, -2.20694482572115158e-01, -3.85356132436896315e-01, 2.00017739094027758e-01, -1.11113266608174624e-01, 4.87048911921493854e-01, 2.83078596064894550e-01, 1.14562074980380540e-01, 4.43754062504489066e-01, 9.94677214610887039e-02, -1.10938515626122225e-01, 2.14803890588213642e-01, -2.55859500289423669e-01, 3.26728645080669011e-01, 3.08311811553870552e-01, -2.95353669413576381e-01, -1.97314929661612265e-01, 4.01041290706074638e-01, -7.35939733224013071e-02, 2.33874412952338961e-01, 8.12680519404870988e-02, 3.32606023222844049e-01, -2.03170129851217678e-02, 4.38514524285635698e-01, 6.65176297337088107e-02, 2.69031865848658625e-01, 5.47500089481849472e-01, -2.99099972094357056e-02}},
    {{-2.0, 0.5, -0.1}, {2.82094791773878140e-01, 1.18364345264612494e-01, -2.36728690529225093e-02, -4.73457381058449533e-01, -2.56466767744619739e-01, -1.28233383872310060e-02, -3.13170497891586741e-01, 5.12933535489239895e-02, 4.80875189521161539e-01, 3.94255326025236885e-01, 3.28757234769858006e-02, -1.09420179623585301e-01, 5.40291452933626751e-02, 4.37680718494340870e-01, -6.16419815193483336e-02, -4.36197381985368782e-01, -5.17288017795060950e-01, -5.73051988828115338e-02, 2.18457094889912662e-01, 2.34289425836285981e-02, 3.09927356457694425e-01, -9.37157703345143089e-02, -4.09607052918585901e-01, 6.34014966363021515e-02, 3.47014045270852833e-01, 6.13886859162028564e-01, 8.31235268766751523e-02, -3.19992924886387697e-01, -5.41342886173741406e-02, 1.06133340829146994e-01, -8.40648157668831691e-02, -4.24533363316587697e-01, 1.01501791157576418e-01, 3.54034725406216333e-01, -5.57620326131028216e-02, -2.21240223997732466e-01, -6.74932248753135955e-01, -1.07239606958634645e-01, 4.06282012152968330e-01, 8.86976466922303891e-02, -2.07147560477912468e-01, -3.37110690650581218e-02, -3.02287697349843398e-01, 1.34844276260232376e-01, 3.88401675896085596e-01, -9.81335665531060247e-02, -2.72547516485949104e-01, 3.86483507683212657e-02, 6.83493173348617700e-02}},
    {{0.0, -0.5, -0.5}, {2.82094791773878140e-01, -3.45494149471335554e-01, -3.45494149471335443e-01, 2.11554152137104137e-17, -3.34496484609513511e-17, 5.46274215296039589e-01, 1.57695782626259995e-01, -3.34496484609513449e-17, -2.73137107648019795e-01, 2.08611911816392132e-01, 6.25785621244551099e-17, -4.84770276171225867e-01, 1.31937757676398482e-01, 2.96836183517435083e-17, 5.10992738216641262e-01, -3.83213865104931764e-17, 3.83213865104931764e-17, -4.42532692444982834e-01, -7.24206132871072941e-17, 1.67261635889322163e-01, -3.43803027474413936e-01, -1.02418213506004234e-17, -5.91359184848475050e-01, 8.12919367981212345e-17, 1.56458933862294092e-01, -1.16033050860214634e-01, -8.98716176135510656e-17, 6.05401508506970498e-01, 5.18874026216907892e-17, 2.40211236432161412e-01, 3.51459555792268841e-01, -1.47086960907937254e-17, 4.23692795815224621e-01, -1.11210452938806076e-16, -3.66928724576437881e-01, 3.55248760828159742e-17, -3.13747210369360149e-17, 2.95827395278969230e-01, 1.39030602893895189e-16, -5.75753287196827168e-01, -7.05094420264156634e-18, -5.09793692203889925e-01, -1.50976855385617281e-01, 3.12158606691502382e-17, -5.75753287196823504e-02, 1.05764163039624167e-16, 5.67635513319814766e-01, -9.05710181821221203e-17, -8.53980131489893435e-02}},
};

// Y_l0 along +z: sqrt((2l + 1) / 4 pi); every other order vanishes.
void expect_along_z(const std::vector<double>& y, double sign, int l_max) {
    // The sign raised to the power l covers the -z pole: even orders keep their value and odd ones
    // flip, so with sign -1 the l = 1 entry is expected at -sqrt(3 / 4 pi), about -0.4886.
    for (int l = 0; l <= l_max; ++l)
        for (int m = -l; m <= l; ++m) {
            const double expected =
                m == 0 ? std::pow(sign, l) * std::sqrt((2.0 * l + 1.0) / (4.0 * M_PI)) : 0.0;
            // Index l(l + 1) + m centres order l in its block of 2l + 1 entries, e.g. l = 2 runs
            // from index 4 (m = -2) to index 8 (m = 2); l and m go into the failure message.
            EXPECT_NEAR(y[static_cast<std::size_t>(l * (l + 1) + m)], expected, 1e-14) << l << " " << m;
        }
}

}  // namespace

TEST(RealSphericalHarmonics, MatchTheComplexHarmonicsMadeReal) {
    std::vector<double> y, scratch;
    for (const Reference& ref : kReference) {
        // The same y and scratch are reused across references, and the size check below shows each
        // call resizes them rather than appending.
        real_spherical_harmonics(ref.v[0], ref.v[1], ref.v[2], 6, y, scratch);
        ASSERT_EQ(y.size(), 49u);
        // 28 equals (l_max + 1)(l_max + 2) / 2 = 7 * 8 / 2, the number of pairs l, m with 0 <= m
        // <= l up to order 6.
        EXPECT_EQ(scratch.size(), 28u);
        for (std::size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(y[i], ref.y[i], 1e-14) << i;
    }
}

TEST(RealSphericalHarmonics, FirstOrderFollowsYZX) {
    std::vector<double> y, scratch;
    // r is sqrt(0.16 + 1.21 + 5.29) = sqrt(6.66), about 2.581, so y[2] is expected near 0.4886 *
    // 2.3 / 2.581, about 0.435.
    const double x = 0.4, yy = -1.1, z = 2.3, r = std::sqrt(x * x + yy * yy + z * z);
    real_spherical_harmonics(x, yy, z, 1, y, scratch);
    const double c = std::sqrt(3.0 / (4.0 * M_PI));
    EXPECT_NEAR(y[1], c * yy / r, 1e-15);
    EXPECT_NEAR(y[2], c * z / r, 1e-15);
    EXPECT_NEAR(y[3], c * x / r, 1e-15);
    // The order-zero term does not depend on direction; the zero vector with l_max 0 gives the
    // same constant further down.
    EXPECT_DOUBLE_EQ(y[0], 0.3989422804014327 / std::sqrt(2.0));
}

TEST(RealSphericalHarmonics, PolesAndTinyVectors) {
    std::vector<double> y, scratch;
    real_spherical_harmonics(0.0, 0.0, 3.0, 8, y, scratch);
    expect_along_z(y, 1.0, 8);
    real_spherical_harmonics(0.0, 0.0, -0.5, 8, y, scratch);
    expect_along_z(y, -1.0, 8);
    // Only the zero vector (the self pair) is taken along +z.
    real_spherical_harmonics(0.0, 0.0, 0.0, 8, y, scratch);
    expect_along_z(y, 1.0, 8);
    // A z of -1e-300 is not rounded to zero: its sign survives, and the -z values are expected.
    real_spherical_harmonics(0.0, 0.0, -1e-300, 8, y, scratch);
    expect_along_z(y, -1.0, 8);
    // l_max 0 shrinks y to a single entry, although the previous call left 81 there.
    real_spherical_harmonics(0.0, 0.0, 0.0, 0, y, scratch);
    ASSERT_EQ(y.size(), 1u);
    EXPECT_DOUBLE_EQ(y[0], 0.3989422804014327 / std::sqrt(2.0));
}

TEST(RealSphericalHarmonics, ShortVectorsKeepTheirDirection) {
    // Down to subnormal components, and on both sides of 1e-6 (no jump there).
    std::vector<double> y, scratch;
    for (const Reference& ref : kReference)
        for (double scale : {1.0000001e-6, 0.9999999e-6, 1e-9, 1e-160, 1e-310, 5e-322}) {
            // Each scaled reference must still match the unscaled table. For 1e-160, each squared
            // component is near 1e-320, below the normal double range, and 1e-310 and 5e-322 are
            // themselves subnormal.
            real_spherical_harmonics(ref.v[0] * scale, ref.v[1] * scale, ref.v[2] * scale, 6, y,
                                     scratch);
            // Subnormal components hold fewer digits (5e-322 about 1%): compare with
            // the direction they hold.
            if (scale < 1e-300) {
                std::vector<double> held;
                // Dividing the scaled component by scale brings it back to normal size but keeps
                // the rounding it took on; 0.3 * 5e-322 is only about 30 multiples of the smallest
                // subnormal.
                real_spherical_harmonics((ref.v[0] * scale) / scale, (ref.v[1] * scale) / scale,
                                         (ref.v[2] * scale) / scale, 6, held, scratch);
                for (std::size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(y[i], held[i], 1e-14) << i;
                continue;
            }
            for (std::size_t i = 0; i < y.size(); ++i)
                EXPECT_NEAR(y[i], ref.y[i], 1e-14) << scale << " " << i;
        }
}

TEST(RealSphericalHarmonics, AdditionTheorem) {
    // sum_m Y_lm(u)^2 = (2l + 1) / 4 pi for every direction, up to high order.
    std::vector<double> y, scratch;
    // l_max 20 gives (20 + 1)^2 = 441 entries from a single call.
    real_spherical_harmonics(-0.3, 0.8, 0.1, 20, y, scratch);
    for (int l = 0; l <= 20; ++l) {
        double sum = 0.0;
        for (int m = -l; m <= l; ++m) sum += y[static_cast<std::size_t>(l * (l + 1) + m)] *
                                             y[static_cast<std::size_t>(l * (l + 1) + m)];
        // The tolerance is 1e-13 here, not 1e-14; for l = 20 the sum should be 41 / 4 pi, about
        // 3.263.
        EXPECT_NEAR(sum, (2.0 * l + 1.0) / (4.0 * M_PI), 1e-13) << l;
    }
}
