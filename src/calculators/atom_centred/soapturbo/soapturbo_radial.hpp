#pragma once
// Per-species SOAPTurbo radial bases: the polynomials (1 - x)^(k+3) on the
// scaled distance x = r / rcut_hard, orthonormalised by S^(-1/2), the last one
// optionally replaced by a Gaussian centred on the atom. The overlaps and the
// coefficients come from upward recurrences over the power, which define the
// values; only the inner integrals of a wide Gaussian, where the recurrence
// cancels, come from Gauss-Legendre quadrature.

#include <cstdint>
#include <vector>

#include "calculators/atom_centred/soapturbo/soapturbo_options.hpp"

namespace korvane {

struct SoapTurboRadialBasis {
    std::int32_t alpha_max = 0;
    bool gaussian = false;   // basis 1: the last function is the central Gaussian
    double sigma = 0.0;      // atom_sigma_r / rcut_hard
    std::vector<double> W;   // alpha_max x alpha_max, row-major: S^(-1/2)
};

// Work vectors of one radial evaluation, sized for the largest alpha_max.
struct SoapTurboRadialScratch {
    std::vector<double> inner, buffer, combined;
    void reserve(std::int32_t n);
};

// Throws std::invalid_argument("radial overlap matrix is singular, lower max_radial").
SoapTurboRadialBasis build_soapturbo_radial_basis(const SoapTurboOptions& options, std::size_t s);

// Overlaps of the n - 1 normalised polynomials with the central Gaussian of
// width sg; the last entry is 1.
std::vector<double> soapturbo_gaussian_overlaps(std::int32_t n, double sg);

// Writes the alpha_max coefficients of a neighbour at distance r (or of the
// central atom itself when `centre`) into R; zeros at or beyond rcut_hard.
void soapturbo_radial_coefficients(const SoapTurboRadialBasis& basis, const SoapTurboOptions& options,
                                   std::size_t s, double r, bool centre, double* R,
                                   SoapTurboRadialScratch& scratch);

// The coefficients of the central Gaussian (basis 1, central_weight not 0).
std::vector<double> soapturbo_gaussian_centre_coefficients(const SoapTurboRadialBasis& basis,
                                                           const SoapTurboOptions& options,
                                                           std::size_t s);

}  // namespace korvane
