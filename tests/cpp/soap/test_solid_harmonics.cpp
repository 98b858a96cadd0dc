/*
 * Checks that the several solid-harmonic routines agree with one another and keep basic
 * mathematical properties. The polar recurrence is the reference. The closed forms up to degree 4,
 * the degree-6 closed form, the Cartesian recurrence up to degree 20, the dispatching
 * real_solid_harmonics and the slot-major literal forms are each compared against it or against
 * the closed forms. Each routine is called with normalisation factors from build_soap_tables and
 * fills (l_max + 1)^2 slots grouped by degree, with order m of degree l at slot l*l + l + m.
 * Further tests cover the zero vector, exact values and signs on the axes, scaling by a constant
 * and orthonormality on the unit sphere.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "calculators/atom_centred/soap/soap_tables.hpp"
#include "calculators/atom_centred/soap/solid_harmonics.hpp"

namespace korvane {
namespace {

// Builds SOAP tables only to take their ylm_norms, the normalisation array every routine under
// test reads. n_max is 1, and alphas and betas hold one unit entry per degree 0..l_max.
std::vector<double> norms_for(int l_max) {
    SoapOptions o;
    o.l_max = l_max;
    o.n_max = 1;
    o.alphas.assign(l_max + 1, 1.0);
    o.betas.assign(l_max + 1, 1.0);
    return build_soap_tables(o).ylm_norms;
}

// Reference values: runs the polar recurrence into a fresh (l_max + 1)^2 array with a scratch
// array of the same size, for example 25 slots for l_max 4.
std::vector<double> polar(double x, double y, double z, int l_max) {
    const int n = (l_max + 1) * (l_max + 1);
    std::vector<double> out(n), scratch(n);
    solid_harmonics_polar(x, y, z, l_max, norms_for(l_max).data(), out.data(), scratch.data());
    return out;
}

// Five fixed vectors on and off the axes, including both signs of z, followed by 40 normally
// distributed ones. The fixed seed gives the same list on every call, so tests can pick a vector
// by index, such as [7] or [11].
std::vector<std::array<double, 3>> sample_vectors() {
    std::mt19937_64 rng(42);
    std::normal_distribution<double> normal(0.0, 1.5);
    std::vector<std::array<double, 3>> out{{0.0, 0.0, 1.3}, {0.0, 0.0, -0.7}, {2.0, 0.0, 0.0},
                                           {0.0, -1.1, 0.0}, {1.0, 1.0, 1.0}};
    for (int i = 0; i < 40; ++i) out.push_back({normal(rng), normal(rng), normal(rng)});
    return out;
}

// Agreement to rounding, relative to the size r^l of the degree.
void expect_same(const std::vector<double>& a, const std::vector<double>& b, int l_max, double r) {
    // Walks degree by degree; slots l*l through l*l + 2l are the 2l + 1 orders of degree l.
    for (int l = 0; l <= l_max; ++l) {
        // Degree-l values grow like r^l, so the bound scales with r^l once r exceeds 1, and with a
        // further 2^l; for r = 3 and l = 4 it is 1e-13 * 81 * 16.
        const double scale = std::max(1.0, std::pow(r, l)) * std::pow(2.0, l);
        for (int j = l * l; j <= l * l + 2 * l; ++j)
            EXPECT_NEAR(a[j], b[j], 1e-13 * scale) << "slot " << j;
    }
}

TEST(SolidHarmonics, EveryMethodAgreesWithThePolarRecurrence) {
    for (const auto& v : sample_vectors()) {
        const double r = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        // The closed forms are tested for l_max 0..4, each against the polar result of the same
        // l_max.
        for (int l_max = 0; l_max <= 4; ++l_max) {
            std::vector<double> closed((l_max + 1) * (l_max + 1));
            solid_harmonics_closed_forms(v[0], v[1], v[2], l_max, norms_for(l_max).data(), closed.data());
            expect_same(closed, polar(v[0], v[1], v[2], l_max), l_max, r);
        }
        // The degree-6 closed form always fills 7^2 = 49 slots.
        std::vector<double> l6(49);
        real_solid_harmonics_l6(v[0], v[1], v[2], norms_for(6).data(), l6.data());
        expect_same(l6, polar(v[0], v[1], v[2], 6), 6, r);
        // l_max 7 polar against the l6 closed forms on the shared slots.
        const std::vector<double> p7 = polar(v[0], v[1], v[2], 7);
        // This also shows that raising l_max does not change the polar recurrence's lower slots.
        expect_same(std::vector<double>(p7.begin(), p7.begin() + 49), l6, 6, r);
        // The Cartesian recurrence is tested at larger degrees with a looser bound: 1e-11, times
        // r^l when r exceeds 1, times 1 + |p[j]|.
        for (int l_max : {5, 9, 14, 20}) {
            std::vector<double> cart((l_max + 1) * (l_max + 1));
            solid_harmonics_cartesian(v[0], v[1], v[2], l_max, norms_for(l_max).data(), cart.data());
            const std::vector<double> p = polar(v[0], v[1], v[2], l_max);
            for (int l = 0; l <= l_max; ++l)
                for (int j = l * l; j <= l * l + 2 * l; ++j)
                    EXPECT_NEAR(cart[j], p[j], 1e-11 * std::max(1.0, std::pow(r, l)) * (1 + std::fabs(p[j])));
        }
    }
}

// The sample vectors as separate x, y and z arrays, as the literal forms take them.
struct Components {
    // One entry per sample vector, in the order of sample_vectors.
    std::vector<double> x, y, z;
};

// Splits sample_vectors into three coordinate arrays without reordering.
Components sample_components() {
    Components c;
    for (const auto& v : sample_vectors()) {
        c.x.push_back(v[0]);
        c.y.push_back(v[1]);
        c.z.push_back(v[2]);
    }
    return c;
}

TEST(SolidHarmonics, LiteralFormsMatchTableFormsForAllNeighbours) {
    const Components c = sample_components();
    const std::vector<double>& dx = c.x;
    const std::vector<double>& dy = c.y;
    const std::vector<double>& dz = c.z;
    const auto count = static_cast<std::int64_t>(dx.size());
    // The literal forms are only exercised for l_max 3 and 4.
    for (int l_max : {3, 4}) {
        const int n = (l_max + 1) * (l_max + 1);
        std::vector<double> literal(n * count);
        literal_solid_harmonics(l_max, dx.data(), dy.data(), dz.data(), count, literal.data());
        for (std::int64_t e = 0; e < count; ++e) {
            std::vector<double> table(n), slot_major(n);
            solid_harmonics_closed_forms(dx[e], dy[e], dz[e], l_max, norms_for(l_max).data(), table.data());
            // The literal output is slot-major, with slot j of neighbour e at j * count + e; this
            // gathers neighbour e's slots into one contiguous array.
            for (int j = 0; j < n; ++j) slot_major[j] = literal[j * count + e];
            const double r = std::sqrt(dx[e] * dx[e] + dy[e] * dy[e] + dz[e] * dz[e]);
            expect_same(slot_major, table, l_max, r);
        }
    }
}

// The literal forms are the literal times the polynomial's factors, left to
// right; powers come from x^2, y^2, z^2 and r^2 = x^2 + y^2 + z^2.
TEST(SolidHarmonics, LiteralFormsAreLeftToRightProducts) {
    const Components c = sample_components();
    const std::vector<double>& dx = c.x;
    const std::vector<double>& dy = c.y;
    const std::vector<double>& dz = c.z;
    const auto count = static_cast<std::int64_t>(dx.size());
    // 25 slots per neighbour for l_max 4, laid out slot-major.
    std::vector<double> out(25 * count);
    literal_solid_harmonics(4, dx.data(), dy.data(), dz.data(), count, out.data());
    for (std::int64_t e = 0; e < count; ++e) {
        const double x = dx[e], y = dy[e], z = dz[e];
        const double x2 = x * x, y2 = y * y, z2 = z * z;
        const double r2 = x2 + y2 + z2;
        // The shared factors are built in the same left-to-right order as the expressions below,
        // so the exact comparison can hold bit for bit.
        const double c2 = x2 - y2;
        const double c3 = x * x2 - 3.0 * x * y2;
        const double s3 = 3.0 * x2 * y - y * y2;
        const double p31 = 5.0 * z2 - r2;
        const double p42 = 7.0 * z2 - r2;
        const double p41 = 7.0 * z2 * z - 3.0 * z * r2;
        const double expected[25] = {
            0.28209479177387814,
            -0.48860251190292003 * x,
            0.4886025119029199 * z,
            -0.48860251190292003 * y,
            0.5462742152960398 * c2,
            -1.0925484305920792 * z * x,
            0.31539156525252005 * (3.0 * z2 - r2),
            -1.0925484305920792 * z * y,
            1.0925484305920796 * x * y,
            -0.5900435899266433 * c3,
            1.4453057213202767 * z * c2,
            -0.45704579946446594 * x * p31,
            0.3731763325901154 * z * (5.0 * z2 - 3.0 * r2),
            -0.45704579946446594 * y * p31,
            2.8906114426405534 * z * x * y,
            -0.5900435899266433 * s3,
            0.6258357354491765 * (x2 * x2 - 6.0 * x2 * y2 + y2 * y2),
            -1.7701307697799302 * z * c3,
            0.47308734787877965 * p42 * c2,
            -0.669046543557289 * x * p41,
            0.10578554691520431 * (35.0 * z2 * z2 - 30.0 * z2 * r2 + 3.0 * r2 * r2),
            -0.669046543557289 * y * p41,
            0.9461746957575593 * p42 * x * y,
            -1.7701307697799302 * z * s3,
            2.503342941796706 * x * y * c2,
        };
        // Exact equality, not a tolerance: regrouping any product would change the rounding and
        // fail here.
        for (int j = 0; j < 25; ++j) EXPECT_EQ(out[j * count + e], expected[j]) << "slot " << j;
    }
}

TEST(SolidHarmonics, DispatchCoversEveryDegreeAndZeroVector) {
    // Covers every l_max from 0 to 20 through the dispatcher.
    for (int l_max = 0; l_max <= 20; ++l_max) {
        const int n = (l_max + 1) * (l_max + 1);
        // Prefilled with 7.0 so that a slot the dispatcher leaves unwritten would show up.
        std::vector<double> out(n, 7.0), scratch(n);
        real_solid_harmonics(0.0, 0.0, 0.0, l_max, norms_for(l_max).data(), out.data(), scratch.data());
        // At the origin only slot 0 is nonzero; every higher-degree slot must be exactly zero, for
        // both the dispatcher and the Cartesian recurrence.
        EXPECT_DOUBLE_EQ(out[0], 0.28209479177387814);
        for (int j = 1; j < n; ++j) EXPECT_EQ(out[j], 0.0) << l_max << " " << j;
        std::vector<double> cart(n);
        solid_harmonics_cartesian(0.0, 0.0, 0.0, l_max, norms_for(l_max).data(), cart.data());
        for (int j = 1; j < n; ++j) EXPECT_EQ(cart[j], 0.0);
        // One random sample vector then checks the dispatcher against the polar recurrence at each
        // l_max.
        const auto v = sample_vectors()[7];
        real_solid_harmonics(v[0], v[1], v[2], l_max, norms_for(l_max).data(), out.data(), scratch.data());
        expect_same(out, polar(v[0], v[1], v[2], l_max), l_max,
                    std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]));
    }
}

TEST(SolidHarmonics, KnownValuesAndPhase) {
    std::vector<double> out(9), scratch(9);
    // On the unit z axis only the m = 0 slots, 2 for degree 1 and 6 for degree 2, are nonzero.
    real_solid_harmonics(0.0, 0.0, 1.0, 2, norms_for(2).data(), out.data(), scratch.data());
    EXPECT_NEAR(out[2], 0.4886025119029199, 1e-16);
    EXPECT_NEAR(out[6], 0.6307831305050401, 1e-15);
    for (int j : {1, 3, 4, 5, 7, 8}) EXPECT_EQ(out[j], 0.0);
    // On the +x axis slot 1 is negative, which fixes the sign convention; slot 3 is zero.
    real_solid_harmonics(1.0, 0.0, 0.0, 2, norms_for(2).data(), out.data(), scratch.data());
    EXPECT_NEAR(out[1], -0.48860251190292003, 1e-16);
    EXPECT_EQ(out[3], 0.0);
    // On the z axis the polar recurrence leaves every m != 0 slot at zero.
    const std::vector<double> p = polar(0.0, 0.0, 2.5, 10);
    for (int l = 0; l <= 10; ++l)
        for (int m = -l; m <= l; ++m) {
            if (m == 0) continue;
            EXPECT_EQ(p[l * l + l + m], 0.0);
        }
}

TEST(SolidHarmonics, HomogeneousOfDegreeL) {
    const auto v = sample_vectors()[11];
    const double k = 1.7;
    // Scaling the vector by k must multiply every degree-l slot by k^l; the tolerance grows with
    // k^l and 3^l.
    for (int l_max : {3, 5, 6, 8}) {
        const int n = (l_max + 1) * (l_max + 1);
        std::vector<double> a(n), b(n), scratch(n);
        real_solid_harmonics(v[0], v[1], v[2], l_max, norms_for(l_max).data(), a.data(), scratch.data());
        real_solid_harmonics(k * v[0], k * v[1], k * v[2], l_max, norms_for(l_max).data(), b.data(), scratch.data());
        for (int l = 0; l <= l_max; ++l)
            for (int j = l * l; j <= l * l + 2 * l; ++j)
                EXPECT_NEAR(b[j], std::pow(k, l) * a[j], 1e-12 * std::pow(k, l) * (1 + std::fabs(a[j])) * std::pow(3.0, l));
    }
}

TEST(SolidHarmonics, OrthonormalOnTheUnitSphere) {
    // Midpoint product rule in (cos theta, phi); exact enough for degree <= 6.
    const int l_max = 6;
    const int n = 49;
    // 1600 intervals in cos theta and 64 in phi.
    const int nt = 1600;
    const int np = 64;
    std::vector<double> gram(n * n, 0.0), y(n), scratch(n);
    const std::vector<double> norms = norms_for(l_max);
    for (int a = 0; a < nt; ++a) {
        // t is cos theta at the midpoint of interval a of [-1, 1] and s is the matching sin theta,
        // so (s cos phi, s sin phi, t) lies on the unit sphere.
        const double t = -1.0 + (a + 0.5) * 2.0 / nt;
        const double s = std::sqrt(1.0 - t * t);
        for (int b = 0; b < np; ++b) {
            const double phi = (b + 0.5) * 2.0 * M_PI / np;
            real_solid_harmonics(s * std::cos(phi), s * std::sin(phi), t, l_max, norms.data(), y.data(),
                                 scratch.data());
            // The area weight of each node; the nt * np weights sum to 4 pi.
            const double w = (2.0 / nt) * (2.0 * M_PI / np);
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j) gram[i * n + j] += w * y[i] * y[j];
        }
    }
    // The Gram matrix must be the identity to within 1e-4: each slot has unit norm and distinct
    // slots are orthogonal.
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) EXPECT_NEAR(gram[i * n + j], i == j ? 1.0 : 0.0, 1e-4) << i << " " << j;
}

}  // namespace
}  // namespace korvane
