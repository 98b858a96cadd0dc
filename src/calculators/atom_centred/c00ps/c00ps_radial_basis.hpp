#pragma once
// The spherical-Bessel radial basis of C00PS-MLFF: the zeros of j_l, the
// number of functions kept per degree, their norms on [0, r_cut], and the
// radial functions j_l(z r / r_cut) fc(r) / norm with their cutoff functions.

#include <array>
#include <cstdint>
#include <vector>

#include "calculators/atom_centred/c00ps/c00ps_options.hpp"

namespace korvane {

struct C00psRadialBasis {
    std::vector<std::vector<double>> zeros;  // per degree: the first n_radial zeros, ascending
    std::vector<std::vector<double>> norms;  // per degree: one per kept function
    std::vector<std::int32_t> counts;        // per degree: functions kept (1 .. n_radial)
};

// j_l(x) for l >= 0. Below |x| = l it comes from a downward recurrence (the
// upward one loses every digit there); elsewhere from the closed forms of j_0,
// j_1 and the upward recurrence, or from the two-term series when |x| < 1e-4.
double spherical_bessel_j(std::int32_t l, double x);

// P_l(x) for l >= 0, x clamped to [-1, 1].
double legendre_p(std::int32_t l, double x);

// P_0(x) .. P_l_max(x) into out[0 .. l_max], the same values as legendre_p.
void legendre_p_all(std::int32_t l_max, double x, double* out);

// The 240-point Gauss-Legendre rule on [-1, 1].
struct GaussLegendre240 {
    std::array<double, 240> nodes;
    std::array<double, 240> weights;
};
const GaussLegendre240& gauss_legendre_240();

// Zeros of j_l on a pi/8 grid refined by bisection, counts limited to the
// smallest largest zero, norms by quadrature up to zeros of 400 and in closed
// form, sqrt(r_cut^3 / 2) |j_(l+1)(z)|, above. Throws std::runtime_error("could
// not construct C00PS-MLFF radial basis zeros") when a degree has fewer than
// n_radial zeros below (l + 8 + n_radial) pi. The options must be valid.
C00psRadialBasis build_c00ps_radial_basis(const C00PSMlffOptions& options);

// The cutoff function of the options at r (0 above r_cut).
double c00ps_cutoff(const C00PSMlffOptions& options, double r);

// fc(r) j_l(r z_lk / r_cut) / norm_lk.
double c00ps_radial_function(const C00PSMlffOptions& options,
                             const std::vector<std::vector<double>>& zeros,
                             const std::vector<std::vector<double>>& norms, std::int32_t l,
                             std::int32_t k, double r);

}  // namespace korvane
