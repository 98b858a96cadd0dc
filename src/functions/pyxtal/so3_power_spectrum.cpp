#include "functions/pyxtal/so3_power_spectrum.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "core/cancel_poll.hpp"
#include "core/constants.hpp"
#include "functions/pyxtal/pyxtal_params.hpp"
#include "functions/pyxtal/so3_radial_basis.hpp"

namespace korvane {

namespace {

// Largest error of a point's upward i_l, times its weight, relative to the
// largest i_0 times weight of the pair, that the coefficients keep.
constexpr double kRecurrenceTolerance = 1e-8;

// i_l(2 alpha r r_k) into ws.bessel (l N + k). The upward recursion is kept at
// a point while its error bound times the point's weight stays below
// kRecurrenceTolerance of the pair's largest i_0 times weight; the other
// points take the ratios.
void bounded_bessel_table(double alpha, double r, const So3Tables& t, So3Workspace& ws) {
    const auto N = static_cast<std::size_t>(t.grid_size);
    const auto degrees = static_cast<std::size_t>(t.l_max) + 1;
    double reference = 0.0;
    for (std::size_t k = 0; k < N; ++k) {
        ws.bessel_bound[k] = modified_spherical_bessel_i_bounded(
            ((alpha + alpha) * r) * t.grid_radii[k], t.l_max, ws.bessel_point.data());
        for (std::size_t l = 0; l < degrees; ++l) ws.bessel[l * N + k] = ws.bessel_point[l];
        reference = std::max(reference, ws.bessel_point[0] * t.radial_peak[k]);
    }
    const double allowed = kRecurrenceTolerance * reference;
    for (std::size_t k = 0; k < N; ++k) {
        if (!(ws.bessel_bound[k] * t.radial_peak[k] > allowed)) continue;
        modified_spherical_bessel_i_by_ratios(((alpha + alpha) * r) * t.grid_radii[k], t.l_max,
                                              ws.bessel_point.data());
        for (std::size_t l = 0; l < degrees; ++l) ws.bessel[l * N + k] = ws.bessel_point[l];
    }
}

}  // namespace

So3Tables build_so3_tables(std::int32_t n_max, std::int32_t l_max, double cutoff, double alpha,
                           bool weight_on) {
    So3Tables t;
    t.n_max = n_max;
    t.l_max = l_max;
    So3Grid grid = so3_grid(n_max, l_max, cutoff, alpha);
    t.grid_size = static_cast<std::int32_t>(grid.radii.size());
    t.cutoff = cutoff;
    t.alpha = alpha;
    t.weight_on = weight_on;
    t.radial = so3_radial_basis(n_max, l_max, cutoff, alpha);
    // From about 12 functions on the overlap is singular in float64: a
    // non-positive eigenvalue would turn every row into inf or NaN.
    for (const double g : t.radial)
        if (!std::isfinite(g)) throw std::invalid_argument(kInvalidPyXtalParameters);
    const auto N = static_cast<std::size_t>(t.grid_size);
    t.radial_peak.assign(N, 0.0);
    for (std::size_t b = 0; b < static_cast<std::size_t>(n_max); ++b)
        for (std::size_t k = 0; k < N; ++k)
            t.radial_peak[k] = std::max(t.radial_peak[k], std::fabs(t.radial[b * N + k]));
    t.grid_radii = std::move(grid.radii);
    // A pair keeps a point's recursion while bound times weight stays below the
    // tolerance times its largest i_0 times weight, so certainly when the bound
    // stays below the tolerance times i_0 itself. bound / i_0 is largest at
    // x = 1, where the growth (2l + 1) / x of the rounding is largest.
    std::vector<double> point(static_cast<std::size_t>(l_max) + 1);
    const double bound_at_one = modified_spherical_bessel_i_bounded(1.0, l_max, point.data());
    t.bessel_bounded = (bound_at_one / point[0]) * 10.0 > kRecurrenceTolerance;
    const double root2 = std::sqrt(2.0);
    t.degree_scale.resize(static_cast<std::size_t>(l_max) + 1);
    for (std::int32_t l = 0; l <= l_max; ++l)
        t.degree_scale[static_cast<std::size_t>(l)] =
            std::sqrt(((root2 + root2) * kPi) / std::sqrt(static_cast<double>((l + l) + 1)));
    return t;
}

void size_so3_workspace(So3Workspace& ws, const So3Tables& t) {
    const auto n = static_cast<std::size_t>(t.n_max);
    const auto degrees = static_cast<std::size_t>(t.l_max) + 1;
    const auto orders = 2 * static_cast<std::size_t>(t.l_max) + 1;
    ws.coefficients.assign(n * degrees * orders, Complex{});
    ws.harmonics.assign(degrees * degrees, Complex{});
    ws.legendre.assign(degrees * degrees, 0.0);
    ws.bessel.assign(degrees * static_cast<std::size_t>(t.grid_size), 0.0);
    ws.bessel_point.assign(degrees, 0.0);
    ws.bessel_bound.assign(static_cast<std::size_t>(t.grid_size), 0.0);
}

void so3_atom_coefficients(const StructureBatch& batch, std::int64_t atom,
                           const NeighborList& list, const So3Tables& t, So3Workspace& ws,
                           const ComputeControl* control) {
    const double rc = t.cutoff;
    const double alpha = t.alpha;
    const std::int32_t L = t.l_max;
    const auto degrees = static_cast<std::size_t>(L) + 1;
    const auto orders = 2 * static_cast<std::size_t>(L) + 1;
    const auto N = static_cast<std::size_t>(t.grid_size);
    std::fill(ws.coefficients.begin(), ws.coefficients.end(), Complex{});

    const std::int32_t centre_number = batch.numbers[atom];
    const auto begin = static_cast<std::size_t>(list.row_offsets[static_cast<std::size_t>(atom)]);
    const auto end = static_cast<std::size_t>(list.row_offsets[static_cast<std::size_t>(atom) + 1]);
    CancelPoll poll(control);
    for (std::size_t p = begin; p < end; ++p) {
        poll.step();
        const double r = std::sqrt(std::max(list.squared_distances[p], 0.0));
        if (!(r > 0.0 && r < rc)) continue;
        const double* v = &list.vectors[3 * p];
        complex_spherical_harmonics(v[0], v[1], v[2], L, ws.harmonics.data(), ws.legendre.data());
        // At low l_max the upward recursion is exact enough everywhere.
        if (!t.bessel_bounded) {
            for (std::size_t k = 0; k < N; ++k) {
                modified_spherical_bessel_i(((alpha + alpha) * r) * t.grid_radii[k], L,
                                            ws.bessel_point.data());
                for (std::size_t l = 0; l < degrees; ++l)
                    ws.bessel[l * N + k] = ws.bessel_point[l];
            }
        } else {
            bounded_bessel_table(alpha, r, t, ws);
        }
        const std::int32_t neighbour_number = batch.numbers[list.neighbors[p]];
        const double f_c = (std::cos((r * kPi) / rc) + 1.0) * 0.5;
        const double sigma = (t.weight_on && neighbour_number != centre_number) ? -1.0 : 1.0;
        const double amplitude =
            (std::exp((-alpha * r) * r) *
             (((static_cast<double>(neighbour_number) * sigma) * 4.0) * kPi)) *
            f_c;
        for (std::size_t n = 0; n < static_cast<std::size_t>(t.n_max); ++n) {
            const double* g = &t.radial[n * N];
            for (std::size_t l = 0; l < degrees; ++l) {
                const double* bessel = &ws.bessel[l * N];
                double sum = 0.0;
                for (std::size_t k = 0; k < N; ++k) sum = sum + bessel[k] * g[k];
                const double u = (sum * amplitude) * t.degree_scale[l];
                Complex* c = &ws.coefficients[(n * degrees + l) * orders + static_cast<std::size_t>(L)];
                const Complex* y = &ws.harmonics[l * (l + 1)];
                const auto li = static_cast<std::ptrdiff_t>(l);
                for (std::ptrdiff_t m = -li; m <= li; ++m) {
                    c[m].re = u * y[m].re + c[m].re;
                    c[m].im = u * y[m].im + c[m].im;
                }
            }
        }
    }
}

void so3_power_spectrum(const Complex* coefficients, const So3Tables& t, double* row) {
    const std::int32_t L = t.l_max;
    const auto degrees = static_cast<std::size_t>(L) + 1;
    const auto orders = 2 * static_cast<std::size_t>(L) + 1;
    std::size_t column = 0;
    for (std::size_t n = 0; n < static_cast<std::size_t>(t.n_max); ++n)
        for (std::size_t n2 = 0; n2 <= n; ++n2)
            for (std::size_t l = 0; l < degrees; ++l) {
                const Complex* a = &coefficients[(n * degrees + l) * orders + static_cast<std::size_t>(L)];
                const Complex* b = &coefficients[(n2 * degrees + l) * orders + static_cast<std::size_t>(L)];
                const auto li = static_cast<std::ptrdiff_t>(l);
                double p = 0.0;
                for (std::ptrdiff_t m = -li; m <= li; ++m)
                    p = p + (a[m].re * b[m].re + a[m].im * b[m].im);
                row[column++] = p;
            }
}

}  // namespace korvane
