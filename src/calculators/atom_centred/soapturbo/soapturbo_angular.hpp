#pragma once
// SOAPTurbo angular factors of one neighbour: normalised associated Legendre
// functions of the polar angle, the phase e^(-i m phi), (rcut / width)^2 and
// the exponentially scaled modified spherical Bessel function of (r / width)^2.
// Position of (l, m), 0 <= m <= l: l (l + 1) / 2 + m.

#include <cstdint>
#include <vector>

#include "calculators/atom_centred/soapturbo/soapturbo_options.hpp"

namespace korvane {

// P_l^m(x) with the factor (-1)^m, by the upward recurrence in l.
double associated_legendre(std::int32_t l, std::int32_t m, double x);

// e^(-y) i_l(y), y = z^2, for l = 0 .. l_max, written to out[0 .. l_max].
void scaled_modified_spherical_bessel(std::int32_t l_max, double z, double* out);

// sqrt((2l + 1) / (4 pi) (l - m)! / (l + m)!) for every (l, m) of l_max.
std::vector<double> soapturbo_angular_norms(std::int32_t l_max);

// Work vectors of one evaluation, sized for l_max.
struct SoapTurboAngularScratch {
    std::vector<double> bessel;    // l_max + 1
    std::vector<double> legendre;  // n_lm
    void reserve(std::int32_t l_max);
};

// The n_lm complex factors of a neighbour of species s at distance r along
// (dx, dy, dz), as interleaved (re, im) pairs; zeros at or beyond rcut_hard.
// `norms` is soapturbo_angular_norms(l_max).
void soapturbo_angular_coefficients(const SoapTurboOptions& options, std::size_t s, double r,
                                    double dx, double dy, double dz, const std::vector<double>& norms,
                                    double* out, SoapTurboAngularScratch& scratch);

}  // namespace korvane
