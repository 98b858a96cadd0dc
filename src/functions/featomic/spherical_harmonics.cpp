/*
 * Builds every real spherical harmonic up to l_max for one direction in three stages. First the
 * vector is normalised, with a rescaled path for very short vectors. Then normalised associated
 * Legendre values are filled by upward recurrence in l. Finally each order m multiplies them by
 * (-1)^m cos(m phi) or sin(m phi), grown by a three-term recurrence, so each degree l occupies a
 * contiguous block of 2l + 1 entries.
 */
#include "functions/featomic/spherical_harmonics.hpp"

#include <algorithm>
#include <cmath>

namespace korvane {

void real_spherical_harmonics(double x, double y, double z, std::int32_t l_max,
                              std::vector<double>& values, std::vector<double>& legendre) {
    const auto lm = static_cast<std::size_t>(l_max);
    // For l_max = 2 this gives 9 harmonics and 6 Legendre entries.
    values.resize((lm + 1) * (lm + 1));
    legendre.resize((lm + 1) * (lm + 2) / 2);
    const double d = std::sqrt((x * x + y * y) + z * z);
    double ux = 0.0, uy = 0.0, cos_theta = 1.0;
    if (!(d < 1e-6)) {
        ux = x / d;
        uy = y / d;
        cos_theta = z / d;
    } else if (const double big = std::max({std::fabs(x), std::fabs(y), std::fabs(z)}); big > 0.0) {
        // A short vector, scaled by its largest component first so that squares
        // of tiny or subnormal components keep its direction; only 0 is along +z.
        const double sx = x / big, sy = y / big, sz = z / big;
        const double ds = std::sqrt((sx * sx + sy * sy) + sz * sz);
        ux = sx / ds;
        uy = sy / ds;
        cos_theta = sz / ds;
    }
    const double sin_theta = std::hypot(ux, uy);

    // P[l][m] at l(l + 1)/2 + m, normalised so that Y_l0 = P[l][0] / sqrt(2).
    auto P = [&](std::size_t l, std::size_t m) -> double& { return legendre[l * (l + 1) / 2 + m]; };
    P(0, 0) = 0.3989422804014327;
    if (l_max >= 1) {
        P(1, 0) = (cos_theta * 1.7320508075688772) * 0.3989422804014327;
        P(1, 1) = (sin_theta * -1.224744871391589) * 0.3989422804014327;
    }
    for (std::size_t l = 2; l <= lm; ++l) {
        const double dl = static_cast<double>(l);
        // Orders up to l - 2 use the three-term recurrence from degrees l - 1 and l - 2; the last
        // two orders, which degree l - 2 lacks, come from P(l - 1, l - 1) just after.
        for (std::size_t m = 0; m + 2 <= l; ++m) {
            const double dm = static_cast<double>(m);
            const double lower = std::sqrt(((dl - 1.0) * (dl - 1.0) - dm * dm) /
                                           (4.0 * ((dl - 1.0) * (dl - 1.0)) - 1.0));
            P(l, m) = (cos_theta * P(l - 1, m) - lower * P(l - 2, m)) *
                      std::sqrt((4.0 * (dl * dl) - 1.0) / (dl * dl - dm * dm));
        }
        P(l, l - 1) = (std::sqrt(2.0 * dl + 1.0) * cos_theta) * P(l - 1, l - 1);
        P(l, l) = (-std::sqrt(1.0 + 0.5 / dl) * sin_theta) * P(l - 1, l - 1);
    }

    double cos_phi = 1.0, sin_phi = 0.0;
    // Near a pole the azimuth is undefined; phi = 0 is used so that the divisions by sin_theta
    // stay finite.
    if (sin_theta > 2.220446049250313e-16) {
        cos_phi = ux / sin_theta;
        sin_phi = uy / sin_theta;
    }
    const double sqrt2 = std::sqrt(2.0);
    // C_m = (-1)^m cos(m phi), D_m = (-1)^m sin(m phi) by X_m = -2 cos(phi) X_(m-1) - X_(m-2).
    double c_prev = -cos_phi, c_cur = 1.0, d_prev = sin_phi, d_cur = 0.0;
    for (std::size_t l = 0; l <= lm; ++l) values[l * (l + 1)] = P(l, 0) / sqrt2;
    for (std::size_t m = 1; m <= lm; ++m) {
        const double c_next = (-2.0 * cos_phi) * c_cur - c_prev;
        const double d_next = (-2.0 * cos_phi) * d_cur - d_prev;
        c_prev = c_cur;
        c_cur = c_next;
        d_prev = d_cur;
        d_cur = d_next;
        for (std::size_t l = m; l <= lm; ++l) {
            values[l * (l + 1) + m] = c_cur * P(l, m);
            // Negative orders take the sine factor at the mirrored index: l = 1, m = 1 fills index
            // 3 with the cosine term and index 1 with the sine term.
            values[l * (l + 1) - m] = d_cur * P(l, m);
        }
    }
}

}  // namespace korvane
