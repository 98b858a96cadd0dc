#pragma once
// Per-atom NEP descriptor: radial sums on a Chebyshev basis and angular sums
// over polynomial-times-harmonic terms, contracted into rotation invariants.

#include <cstdint>
#include <vector>

#include "calculators/potential_models/nep/nep_model.hpp"
#include "core/control.hpp"
#include "core/neighbors.hpp"

namespace korvane {

// Angular sums per radial index n: 80 slots, the block of order l (1 .. 8)
// starting at l * l - 1 with the m = 0 slot, then (cos, sin) per m = 1 .. l.
constexpr int kNepSlotsPerN = 80;

// Scratch of one worker, reused for every atom it handles.
struct NepScratch {
    explicit NepScratch(const NepModel& model);
    std::vector<double> radial;    // n_max_radial + 1
    std::vector<double> angular;   // (n_max_angular + 1) * 80
    std::vector<double> features;  // blocks * (n_max_angular + 1), block-major
    std::vector<double> basis;     // max(basis sizes) + 1
};

// f_0 = fc(r), f_k = (T_k(2 (r / rc - 1)^2 - 1) + 1) / 2 * fc(r) for k = 1 .. b,
// with fc(r) = cos(pi r / rc) / 2 + 1 / 2.
void nep_chebyshev_basis(std::int32_t b, double rc, double r, double* f);
void nep_chebyshev_basis_8(double rc, double r, double* f);

// Writes the descriptor row of `centre` (an index into `list`); `types` holds
// the type of every atom the list can name. The neighbours poll the control
// (an atom of a tiny cell has millions) and throw CancelledError.
void compute_nep_atom(const NepModel& model, const NeighborList& list, const std::int32_t* types,
                      std::int64_t centre, double* row, NepScratch& scratch,
                      const ComputeControl* control = nullptr);

}  // namespace korvane
