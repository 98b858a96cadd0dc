#pragma once
// The C00PS-MLFF rows of the atoms of one structure.
//
// Row layout, with c_l = counts[l], h_l = S c_l and the combined index
// x = s c_l + n (neighbour species s, radial index n): when include_radial,
// h_0 radial values at x; then, when include_angular, for l = 0 .. l_max the
// upper triangle i <= j < h_l of the degree-l power spectrum, row-major.

#include <cstdint>
#include <vector>

#include "calculators/atom_centred/c00ps/c00ps_options.hpp"
#include "calculators/atom_centred/c00ps/c00ps_radial_basis.hpp"
#include "core/batch.hpp"
#include "core/control.hpp"
#include "core/neighbors.hpp"
#include "core/species.hpp"

namespace korvane {

// Column layout of a row, in checked 64-bit arithmetic (std::overflow_error
// when a size does not fit).
struct C00psLayout {
    std::int64_t radial_cols = 0;                 // h_0 when include_radial, else 0
    std::int64_t angular_cols = 0;                // sum of h_l (h_l + 1) / 2 when include_angular
    std::int64_t cols = 0;                        // radial_cols + angular_cols
    std::vector<std::int64_t> block_size;         // h_l per degree in use
    std::vector<std::int64_t> angular_start;      // first column of degree l's triangle
};

C00psLayout make_c00ps_layout(const C00PSMlffOptions& options,
                              const std::vector<std::int32_t>& counts);

// Read-only data shared by every thread of one call.
struct C00psCallData {
    const C00PSMlffOptions* options = nullptr;
    const C00psRadialBasis* basis = nullptr;
    const C00psLayout* layout = nullptr;
    SpeciesIndex species_index;
    std::int64_t degrees = 0;                    // l_max + 1 with angular blocks, else 1
    std::vector<std::int64_t> value_offset;      // per degree: first radial value of a neighbour
    std::int64_t values_per_neighbor = 0;        // sum of counts over the degrees in use
    std::vector<std::int64_t> sums_offset;       // per degree: its h x h pair sums (angular)
    std::int64_t sums_size = 0;
    std::vector<double> pair_factor;             // (2l + 1) / 4 pi
    std::vector<double> degree_scale;            // sqrt(8 pi^2 / (2l + 1))
};

C00psCallData make_c00ps_call_data(const C00PSMlffOptions& options, const C00psRadialBasis& basis,
                                   const C00psLayout& layout);

// The species index of every atom of `view`; an atomic number outside the
// calculator's species is refused.
std::vector<std::int64_t> c00ps_atom_species(const StructureBatch& view, const C00psCallData& call);

// Clears and writes the row of atom t of the view whose neighbour list (at
// r_cut) and atom species are given. A cancel is polled at every
// neighbour and throws CancelledError (the row is then not a result).
void compute_c00ps_atom(const C00psCallData& call, const NeighborList& neighbors,
                        const std::vector<std::int64_t>& atom_species, std::int64_t t,
                        double* row, const ComputeControl* control);

}  // namespace korvane
