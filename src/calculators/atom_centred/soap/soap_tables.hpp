#pragma once
// Per-call tables of a SOAP computation, the parameter hashes that guard the
// radial memos, and the radial rows of the two bases.

#include <cmath>
#include <cstdint>
#include <vector>

#include "calculators/atom_centred/soap/soap_options.hpp"
#include "core/constants.hpp"
#include "core/species.hpp"

namespace korvane {

struct SoapTables {
    SpeciesIndex species_index;
    std::vector<double> prefactors;   // L: pi sqrt(8 / (2l+1))
    std::vector<double> ylm_norms;    // L x L: entry l*L + m, 0 for m > l
    std::vector<double> gto_norms;    // n x L, entry l*n + k (GTO basis)
    std::vector<double> gto_decays;   // n x L, entry l*n + k (GTO basis)
    std::uint64_t gto_hash = 0;
    // Distinct decays (by bit pattern) and the distinct slot of each (l, k):
    // exp(-decay r2) is evaluated once per distinct decay and shared, which
    // gives the same bits as evaluating it per (l, k).
    std::vector<double> gto_distinct_decays;
    std::vector<std::int32_t> gto_decay_slots;  // n x L
    std::vector<double> poly_values;      // n_grid x n, entry g*n + k (polynomial basis)
    std::vector<double> poly_r2_weights;  // n_grid (polynomial basis)
    std::uint64_t poly_hash = 0;
    double pi_1_5 = 0.0;
    // Exact bit patterns of every hashed parameter of the chosen basis, so that
    // a memo is never taken over on a hash collision.
    std::vector<std::uint64_t> memo_params;
};

// FNV-1a of the 8 little-endian bytes of the value; -0.0 hashes as +0.0.
std::uint64_t hash_double(double value);
std::uint64_t hash_combine(std::uint64_t h, std::uint64_t v);

// Hash of the parameters the radial memo rows of `options` depend on.
std::uint64_t soap_gto_hash(const SoapOptions& options);
std::uint64_t soap_poly_hash(const SoapOptions& options);

// `options` must have passed validate_soap_options. Throws
// std::invalid_argument("species must not contain duplicates").
SoapTables build_soap_tables(const SoapOptions& options);

// GTO radial row at squared distance r2: entry l*n + k of the n*L values
// gto_norms[q] exp(-gto_decays[q] r2). `exps` holds one value per distinct decay.
void soap_gto_radial_row(const SoapTables& tables, double r2, double* row, double* exps);

// Polynomial radial row at distance r: entry l*n_grid + g of (l_max+1)*n_grid
// values, exp(-a (r^2 + r_g^2)) i_l(2 a r r_g) with a = 1 / (2 sigma^2). Each grid
// point takes the upward recurrence from i_0 where its error bound is small
// against the row's largest entry, else the power series of i_l (small 2 a r r_g,
// as for nearly coincident atoms). `bounds` holds n_grid values of scratch.
void soap_poly_radial_row(double a, int l_max, const std::vector<double>& grid, double r,
                          double* row, double* bounds);

// a = 1 / (2 sigma^2), formed as 1 / ((sigma + sigma) sigma).
inline double soap_gaussian_exponent(double sigma) { return 1.0 / ((sigma + sigma) * sigma); }

// GTO norm of exponent alpha at degree l: pow(alpha + c, -l - 1.5) c^l, with c^l
// (`c_power`) formed by repeated multiplication.
inline double soap_gto_norm(double alpha, double c, double c_power, int l) {
    return std::pow(alpha + c, -static_cast<double>(l) - 1.5) * c_power;
}

}  // namespace korvane
