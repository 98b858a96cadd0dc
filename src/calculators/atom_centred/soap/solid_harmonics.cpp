/*
 * Evaluates real solid harmonics r^l times normalised Y_lm at a displacement (x, y, z), writing
 * degree l, order m at l*l + l + m. Cosine-type terms go to the negative-m side and sine-type
 * terms to the positive-m side. Norms are read from a table at l*L + m with L = l_max + 1.
 * real_solid_harmonics picks a method by l_max: closed polynomials up to degree 4, a Cartesian
 * recurrence at 5, explicit degree-5 and degree-6 polynomials at 6, and a polar Legendre
 * recurrence above that. literal_solid_harmonics is a batch variant with its coefficients written
 * inline, laid out slot by slot.
 */
#include "calculators/atom_centred/soap/solid_harmonics.hpp"

#include <algorithm>
#include <array>
#include <cmath>

namespace korvane {

namespace {

// Coefficient of a table form: f N_lm, times sqrt(2) for m != 0.
struct Norms {
    const double* table;
    int L;
    // Order 0 takes N_l0 alone; tesseral orders carry the extra sqrt(2) of the real combination.
    double zonal(int l, double f) const { return f * table[l * L]; }
    double tesseral(int l, int m, double f) const { return f * (table[l * L + m] * kSqrt2); }
};

// Powers of x + iy: (cos-type, sin-type) polynomials of order 1 to 6.
struct Azimuthal {
    double c[7];
    double s[7];
    // c[m] + i s[m] equals (x + iy)^m. Only the orders the caller needs are filled: up to 1 when
    // m_max < 2, up to 4 when m_max < 5, else up to 6.
    Azimuthal(double x, double y, int m_max) {
        const double x2 = x * x;
        const double y2 = y * y;
        c[1] = x;
        s[1] = y;
        if (m_max < 2) return;
        c[2] = x2 - y2;
        s[2] = 2.0 * x * y;
        c[3] = x * x2 - 3.0 * x * y2;
        s[3] = 3.0 * x2 * y - y * y2;
        c[4] = x2 * x2 - 6.0 * x2 * y2 + y2 * y2;
        s[4] = 4.0 * x * y * (x2 - y2);
        if (m_max < 5) return;
        c[5] = x * x2 * x2 - 10.0 * x * x2 * y2 + 5.0 * x * y2 * y2;
        s[5] = 5.0 * x2 * x2 * y - 10.0 * x2 * y * y2 + y * y2 * y2;
        c[6] = x2 * x2 * x2 - 15.0 * x2 * x2 * y2 + 15.0 * x2 * y2 * y2 - y2 * y2 * y2;
        s[6] = 6.0 * x * x2 * x2 * y - 20.0 * x * x2 * y * y2 + 6.0 * x * y * y2 * y2;
    }
};

// Table forms of degrees 0 .. d_max (<= 4).
void table_forms(double x, double y, double z, int d_max, const Norms& N, double* out) {
    const double x2 = x * x;
    const double y2 = y * y;
    const double z2 = z * z;
    const double r2 = x2 + y2 + z2;
    // Entries are written only up to degree d_max, i.e. (d_max + 1)^2 values; each early return
    // leaves the rest untouched.
    out[0] = N.zonal(0, 1.0);
    if (d_max < 1) return;
    out[1] = N.tesseral(1, 1, -1.0) * x;
    out[2] = N.zonal(1, 1.0) * z;
    out[3] = N.tesseral(1, 1, -1.0) * y;
    if (d_max < 2) return;
    out[4] = N.tesseral(2, 2, 3.0) * (x2 - y2);
    out[5] = N.tesseral(2, 1, -3.0) * (z * x);
    out[6] = N.zonal(2, 0.5) * (3.0 * z2 - r2);
    out[7] = N.tesseral(2, 1, -3.0) * (z * y);
    out[8] = N.tesseral(2, 2, 6.0) * (x * y);
    if (d_max < 3) return;
    const double c3 = x * x2 - 3.0 * x * y2;
    const double s3 = 3.0 * x2 * y - y * y2;
    out[9] = N.tesseral(3, 3, -15.0) * c3;
    out[10] = N.tesseral(3, 2, 15.0) * (z * (x2 - y2));
    out[11] = N.tesseral(3, 1, -1.5) * (x * (5.0 * z2 - r2));
    out[12] = N.zonal(3, 0.5) * (z * (5.0 * z2 - 3.0 * r2));
    out[13] = N.tesseral(3, 1, -1.5) * (y * (5.0 * z2 - r2));
    out[14] = N.tesseral(3, 2, 30.0) * (z * x * y);
    out[15] = N.tesseral(3, 3, -15.0) * s3;
    if (d_max < 4) return;
    const double p42 = 7.0 * z2 - r2;
    const double p41 = 7.0 * z2 * z - 3.0 * z * r2;
    out[16] = N.tesseral(4, 4, 105.0) * (x2 * x2 - 6.0 * x2 * y2 + y2 * y2);
    out[17] = N.tesseral(4, 3, -105.0) * (z * c3);
    out[18] = N.tesseral(4, 2, 7.5) * (p42 * (x2 - y2));
    out[19] = N.tesseral(4, 1, -2.5) * (x * p41);
    out[20] = N.zonal(4, 0.125) * (35.0 * z2 * z2 - 30.0 * z2 * r2 + 3.0 * r2 * r2);
    out[21] = N.tesseral(4, 1, -2.5) * (y * p41);
    out[22] = N.tesseral(4, 2, 15.0) * (p42 * x * y);
    out[23] = N.tesseral(4, 3, -105.0) * (z * s3);
    out[24] = N.tesseral(4, 4, 420.0) * (x * y * (x2 - y2));
}

// Stores the pair of order m of degree l: f sqrt2 N_lm P(z, r) {c_m, s_m}.
void store_pair(double* out, int l, int m, const Norms& N, double f, double p,
                const Azimuthal& az) {
    // p is the order's polynomial in z and r^2, and c[m], s[m] carry the azimuthal part, so each
    // pair is a full degree-l polynomial.
    const double k = N.tesseral(l, m, f);
    out[l * l + l - m] = k * (p * az.c[m]);
    out[l * l + l + m] = k * (p * az.s[m]);
}

}  // namespace

void solid_harmonics_closed_forms(double x, double y, double z, int l_max, const double* norms,
                                  double* out) {
    // Valid only for l_max <= 4, the degrees table_forms knows.
    table_forms(x, y, z, l_max, Norms{norms, l_max + 1}, out);
}

void real_solid_harmonics_l6(double x, double y, double z, const double* norms, double* out) {
    // Stride 7, so the norms table must have been built for l_max = 6.
    const Norms N{norms, 7};
    // Degrees 0 to 4 come from the shared table forms; only degrees 5 and 6 (entries 25 to 48) are
    // written below.
    table_forms(x, y, z, 4, N, out);
    const Azimuthal az(x, y, 6);
    const double z2 = z * z;
    const double r2 = x * x + y * y + z2;
    const double z4 = z2 * z2;
    const double r4 = r2 * r2;

    // l*l + l for l = 5 is 30, the zonal slot; the pairs land at 30 -/+ m.
    out[30] = N.zonal(5, 0.125) * (z * (63.0 * z4 - 70.0 * z2 * r2 + 15.0 * r4));
    store_pair(out, 5, 1, N, -1.875, 21.0 * z4 - 14.0 * z2 * r2 + r4, az);
    store_pair(out, 5, 2, N, 52.5, z * (3.0 * z2 - r2), az);
    store_pair(out, 5, 3, N, -52.5, 9.0 * z2 - r2, az);
    store_pair(out, 5, 4, N, 945.0, z, az);
    store_pair(out, 5, 5, N, -945.0, 1.0, az);

    // For l = 6 the zonal slot is 36 + 6 = 42.
    out[42] = N.zonal(6, 0.0625) *
              (231.0 * z4 * z2 - 315.0 * z4 * r2 + 105.0 * z2 * r4 - 5.0 * r4 * r2);
    store_pair(out, 6, 1, N, -2.625, z * (33.0 * z4 - 30.0 * z2 * r2 + 5.0 * r4), az);
    store_pair(out, 6, 2, N, 13.125, 33.0 * z4 - 18.0 * z2 * r2 + r4, az);
    store_pair(out, 6, 3, N, -157.5, z * (11.0 * z2 - 3.0 * r2), az);
    store_pair(out, 6, 4, N, 472.5, 11.0 * z2 - r2, az);
    store_pair(out, 6, 5, N, -10395.0, z, az);
    store_pair(out, 6, 6, N, 10395.0, 1.0, az);
}

void solid_harmonics_cartesian(double x, double y, double z, int l_max, const double* norms,
                               double* out) {
    constexpr int D = kSolidHarmonicsMaxDegree + 1;
    // Fixed-size arrays, so l_max must not exceed kSolidHarmonicsMaxDegree.
    std::array<double, D * D> C{};
    std::array<double, D * D> S{};
    const auto at = [](int l, int m) { return l * D + m; };
    const double r2 = x * x + y * y + z * z;
    C[at(0, 0)] = 1.0;
    S[at(0, 0)] = 0.0;
    // Sectoral terms: C + iS at (m, m) is -(2m - 1)(x + iy) times the value at (m-1, m-1). For m =
    // 1 this gives C = -x and S = -y, matching the degree-1 table forms.
    for (int m = 1; m <= l_max; ++m) {
        const double f = -(2.0 * m - 1.0);
        const double c = C[at(m - 1, m - 1)];
        const double s = S[at(m - 1, m - 1)];
        C[at(m, m)] = f * (x * c - y * s);
        S[at(m, m)] = f * (x * s + y * c);
    }
    for (int m = 0; m <= l_max; ++m) {
        if (m < l_max) {
            // One step above the diagonal, the recurrence has no (l-2) term, so it multiplies by
            // (2m + 1) z.
            C[at(m + 1, m)] = (2.0 * m + 1.0) * z * C[at(m, m)];
            S[at(m + 1, m)] = (2.0 * m + 1.0) * z * S[at(m, m)];
        }
        // The Legendre three-term recurrence with r^2 in place of 1 keeps each entry a homogeneous
        // degree-l polynomial. For m = 0, l = 2: a = 3z, b = r^2, d = 2, giving (3z^2 - r^2) / 2.
        for (int l = m + 2; l <= l_max; ++l) {
            const double a = (2.0 * l - 1.0) * z;
            const double b = (l + m - 1.0) * r2;
            const double d = l - m;
            C[at(l, m)] = (a * C[at(l - 1, m)] - b * C[at(l - 2, m)]) / d;
            S[at(l, m)] = (a * S[at(l - 1, m)] - b * S[at(l - 2, m)]) / d;
        }
    }
    const Norms N{norms, l_max + 1};
    for (int l = 0; l <= l_max; ++l) {
        out[l * l + l] = N.zonal(l, 1.0) * C[at(l, 0)];
        for (int m = 1; m <= l; ++m) {
            const double k = N.tesseral(l, m, 1.0);
            out[l * l + l - m] = k * C[at(l, m)];
            out[l * l + l + m] = k * S[at(l, m)];
        }
    }
}

void solid_harmonics_polar(double x, double y, double z, int l_max, const double* norms,
                           double* out, double* scratch) {
    const int L = l_max + 1;
    // Both buffers hold L*L values; clearing them keeps the unused upper triangle of P at zero.
    std::fill(out, out + L * L, 0.0);
    std::fill(scratch, scratch + L * L, 0.0);
    const double rho2 = x * x + y * y;
    const double r2 = rho2 + z * z;
    // At the origin only degree 0 is nonzero, so the entries left at zero by the fill are final;
    // this value does not go through the norms table.
    if (r2 == 0.0) {
        out[0] = 0.28209479177387814;
        return;
    }
    const double r = std::sqrt(r2);
    double t = z / r;
    // Rounding can push z / r just past +/-1; t and then u are clamped into [-1, 1] before the
    // recurrence.
    if (!(t < 1.0)) t = 1.0;
    const double sin_theta = std::sqrt(std::max(rho2 / r2, 0.0));
    const double rho = std::sqrt(rho2);
    // On the z axis phi is undefined and taken as 0, so every sine-type entry there is 0.
    const double cos_phi = rho == 0.0 ? 1.0 : x / rho;
    const double sin_phi = rho == 0.0 ? 0.0 : y / rho;
    const double u = std::max(t, -1.0);

    double* P = scratch;  // P_l^m at l*L + m
    for (int m = 0; m <= l_max; ++m) {
        double pmm = 1.0;
        // The product of -(2k - 1) sin(theta) builds P_m^m, carrying the sign (-1)^m.
        for (int k = 1; k <= m; ++k) pmm = pmm * (-(2.0 * k - 1.0) * sin_theta);
        P[m * L + m] = pmm;
        if (m < l_max) P[(m + 1) * L + m] = (2.0 * m + 1.0) * u * pmm;
        for (int l = m + 2; l <= l_max; ++l)
            P[l * L + m] = ((2.0 * l - 1.0) * u * P[(l - 1) * L + m] -
                            (l + m - 1.0) * P[(l - 2) * L + m]) /
                           (l - m);
    }
    for (int l = 0; l <= l_max; ++l) {
        // r^l multiplies the angular part to give the solid form; degrees 0 and 2 avoid pow.
        const double a = l == 0 ? 1.0 : (l == 2 ? r * r : std::pow(r, l));
        double cm = 1.0;
        double sm = 0.0;
        for (int m = 0; m <= l; ++m) {
            if (m > 0) {
                // Angle addition steps cm, sm from cos((m-1)phi), sin((m-1)phi) to cos(m phi),
                // sin(m phi).
                const double c = cm * cos_phi - sm * sin_phi;
                sm = cm * sin_phi + sm * cos_phi;
                cm = c;
            }
            const double J = a * norms[l * L + m] * P[l * L + m];
            if (m == 0) {
                out[l * l + l] = J;
            } else {
                out[l * l + l - m] = kSqrt2 * J * cm;
                out[l * l + l + m] = kSqrt2 * J * sm;
            }
        }
    }
}

void real_solid_harmonics(double x, double y, double z, int l_max, const double* norms,
                          double* out, double* scratch) {
    // Choosing by l_max means every entry up to l_max comes from the one method; scratch is used
    // only by the polar path and must hold (l_max + 1)^2 values.
    if (l_max <= 4) {
        solid_harmonics_closed_forms(x, y, z, l_max, norms, out);
    } else if (l_max == 5) {
        solid_harmonics_cartesian(x, y, z, l_max, norms, out);
    } else if (l_max == 6) {
        real_solid_harmonics_l6(x, y, z, norms, out);
    } else {
        solid_harmonics_polar(x, y, z, l_max, norms, out, scratch);
    }
}

void literal_solid_harmonics(int l_max, const double* dx, const double* dy, const double* dz,
                             std::int64_t count, double* out) {
    // out is slot-major: slot j covers count values starting at out + j*count.
    double* s[25];
    // Degrees 0 to 3 are always written, so out needs 16 slots even when l_max < 3, and 25 when
    // l_max is 4.
    const int slots = l_max == 4 ? 25 : 16;
    for (int j = 0; j < slots; ++j) s[j] = out + j * count;
    for (std::int64_t e = 0; e < count; ++e) {
        const double x = dx[e];
        const double y = dy[e];
        const double z = dz[e];
        const double x2 = x * x;
        const double y2 = y * y;
        const double z2 = z * z;
        const double r2 = x2 + y2 + z2;
        const double c2 = x2 - y2;
        const double c3 = x * x2 - 3.0 * x * y2;
        const double s3 = 3.0 * x2 * y - y * y2;
        const double p31 = 5.0 * z2 - r2;
        // The same polynomials as table_forms, each times an inline coefficient, so no norms table
        // is read.
        s[0][e] = 0.28209479177387814;
        s[1][e] = -0.48860251190292003 * x;
        s[2][e] = 0.4886025119029199 * z;
        s[3][e] = -0.48860251190292003 * y;
        s[4][e] = 0.5462742152960398 * c2;
        s[5][e] = (-1.0925484305920792 * z) * x;
        s[6][e] = 0.31539156525252005 * (3.0 * z2 - r2);
        s[7][e] = (-1.0925484305920792 * z) * y;
        s[8][e] = (1.0925484305920796 * x) * y;
        s[9][e] = -0.5900435899266433 * c3;
        s[10][e] = (1.4453057213202767 * z) * c2;
        s[11][e] = p31 * (-0.45704579946446594 * x);
        s[12][e] = (0.3731763325901154 * z) * (5.0 * z2 - 3.0 * r2);
        s[13][e] = p31 * (-0.45704579946446594 * y);
        s[14][e] = ((2.8906114426405534 * z) * x) * y;
        s[15][e] = -0.5900435899266433 * s3;
        // With l_max below 4 the degree-4 slots are never written, not even set to zero.
        if (l_max < 4) continue;
        const double p42 = 7.0 * z2 - r2;
        const double p41 = 7.0 * z2 * z - 3.0 * z * r2;
        s[16][e] = 0.6258357354491765 * (x2 * x2 - 6.0 * x2 * y2 + y2 * y2);
        s[17][e] = (-1.7701307697799302 * z) * c3;
        s[18][e] = (0.47308734787877965 * p42) * c2;
        s[19][e] = p41 * (-0.669046543557289 * x);
        s[20][e] = 0.10578554691520431 * (35.0 * z2 * z2 - 30.0 * z2 * r2 + 3.0 * r2 * r2);
        s[21][e] = p41 * (-0.669046543557289 * y);
        s[22][e] = ((0.9461746957575593 * p42) * x) * y;
        s[23][e] = (-1.7701307697799302 * z) * s3;
        s[24][e] = (2.503342941796706 * x * y) * c2;
    }
}

}  // namespace korvane
