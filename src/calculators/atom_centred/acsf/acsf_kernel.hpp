#pragma once
// Symmetry functions G1 to G5 of the atoms of one structure.
//
// Row layout: per neighbour species t a block of 1 + n_g2 + n_g3 columns
// (G1, the G2s, the G3s), then per unordered neighbour species pair {p, q}
// (pair number min + max (max + 1) / 2) a block of n_g4 + n_g5 columns
// (the G4s, then the G5s).

#include <cstdint>
#include <utility>
#include <vector>

#include "calculators/atom_centred/acsf/acsf_options.hpp"
#include "core/batch.hpp"
#include "core/control.hpp"
#include "core/neighbors.hpp"

namespace korvane {

// The distinct G4 exponents and angular parameters, so that one exponential
// per distinct eta and one power per distinct (zeta, lambda) serve all G4s.
struct AcsfG4Tables {
    std::vector<double> eta_values;                          // first appearance order
    std::vector<std::pair<double, double>> zeta_lambda_pairs;  // (zeta, lambda)
    std::vector<std::int64_t> eta_index;                     // per G4 function
    std::vector<std::int64_t> pair_index;                    // per G4 function
};

AcsfG4Tables build_acsf_g4_tables(const AcsfOptions& options);

// (cos(r pi / r_cut) + 1) / 2.
double acsf_cutoff(double r, double r_cut);

// A = (u lambda + 1) / 2, raised to zeta (A itself for zeta 1, A A for
// zeta 2 and A >= 0).
double acsf_angular_term(double u, double zeta, double lambda);

// Pair block number of two species indices.
inline std::int64_t acsf_pair_number(std::int64_t p, std::int64_t q) {
    const std::int64_t a = p < q ? p : q;
    const std::int64_t c = p < q ? q : p;
    return a + c * (c + 1) / 2;
}

// The species index of every atom of `view`; an atomic number outside the
// options' species is refused.
std::vector<std::int64_t> acsf_atom_species(const StructureBatch& view, const AcsfOptions& options);

// Clears and writes the row (`cols` = acsf_feature_count wide) of atom i of
// the view whose neighbour list (at r_cut, shifts stored) and atom species
// are given. Throws CancelledError when the control is cancelled while its
// neighbours or pairs are summed.
void compute_acsf_atom(const AcsfOptions& options, const AcsfG4Tables& tables,
                       const NeighborList& neighbors, const std::vector<std::int64_t>& atom_species,
                       std::int64_t cols, std::int64_t i, double* row,
                       const ComputeControl* control);

}  // namespace korvane
