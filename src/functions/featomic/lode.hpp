#pragma once
// LODE: the potential of the Gaussian-smeared atoms of each species through a
// 1/r^p interaction, expanded around every atom on the GTO radial basis and real
// spherical harmonics, evaluated in reciprocal space from structure factors.

#include <cstdint>
#include <vector>

#include "core/batch.hpp"
#include "core/control.hpp"
#include "functions/featomic/featomic_parameters.hpp"

namespace korvane {

struct ReciprocalVector {
    double kx, ky, kz;  // k
    double ux, uy, uz;  // k / |k|
    double norm;        // |k|
};

// The reciprocal vectors of one half space with |k| < k_cutoff (of k and -k at
// most one); throws std::invalid_argument("cell matrix is singular").
std::vector<ReciprocalVector> lode_reciprocal_vectors(const Cell& cell, double k_cutoff);

// E1(x); +infinity for x <= 0.
double exponential_integral_e1(double x);

// E_s(x) = x^(s-1) Gamma(1 - s, x) for s > 0 and x >= 1, by its continued fraction.
double exponential_integral_fraction(double s, double x);

// The reciprocal-space potential G(|k|) of exponent p (1 .. 9) for atoms
// smeared with width sigma.
double lode_potential(std::int32_t p, double k, double sigma);

class GtoRadialBasis;

// R_nl(k) = sum_j transform[j][n] int_0^inf x^(j+2) exp(-b_j x^2) j_l(k x) dx for every
// basis of `bases` (channel l = its index), at l x N + n of `entry`; `raw` is scratch.
void lode_radial_integrals(const std::vector<GtoRadialBasis>& bases, double k,
                           std::vector<double>& entry, std::vector<double>& raw);

// The largest k_cutoff x sigma_max LODE accepts, sigma_max the widest Gaussian
// of its radial basis: wider ones need 1F1 where its capped series is inexact.
constexpr double kLodeWidestReach = 26.0;

// The kind-4 branch of the spherical expansion, after its parameter and
// species checks and the control reset: the exponent check, the reach of the
// radial basis ("invalid Featomic descriptor parameters"), the reciprocal-vector
// checks, then that every position is finite, then the expansion of every atom.
void run_lode_branch(const StructureBatch& batch, const FeatomicParameters& params,
                     const std::vector<std::int32_t>& species_of, double* result,
                     ComputeControl& control);

// Fills n_atoms rows of S x N x S x (L + 1)^2 columns.
void compute_lode_expansion(const StructureBatch& batch, const FeatomicParameters& params,
                            const std::vector<std::int32_t>& species_of, double* result,
                            ComputeControl& control);

}  // namespace korvane
