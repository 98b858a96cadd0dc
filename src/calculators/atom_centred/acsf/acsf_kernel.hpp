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

// Writes the rows of the atoms offsets[0] .. offsets[1]-1 of `view`,
// consecutively from `rows` (each row `cols` = acsf_feature_count wide). The
// neighbour list is that of `view` at r_cut with shifts stored. With
// `parallel` the atoms are shared among the options' threads and a
// cancellation throws CancelledError after the loop; without it the atoms run
// on the calling thread and a cancellation only skips the remaining atoms.
// Atoms skipped by a cancellation keep their rows untouched; the result is then
// true (always false with `parallel`), and the caller raises CancelledError.
bool compute_acsf_structure(const StructureBatch& view, const AcsfOptions& options,
                            const NeighborList& neighbors, double* rows, std::int64_t cols,
                            ComputeControl* control, bool parallel, const AcsfG4Tables& tables);

}  // namespace korvane
