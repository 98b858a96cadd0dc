#pragma once
// Density expansion of one centre: neighbours grouped into species channels,
// solid harmonics, weights, the radial basis and the projection onto it.

#include <cstdint>
#include <vector>

#include "calculators/atom_centred/soap/soap_options.hpp"
#include "calculators/atom_centred/soap/soap_radial_memo.hpp"
#include "calculators/atom_centred/soap/soap_tables.hpp"
#include "core/control.hpp"
#include "core/neighbors.hpp"

namespace korvane {

// Per-thread scratch reused from centre to centre (and, for the persistent
// workspace of a thread, from call to call).
struct SoapWorkspace {
    std::vector<double> harmonics_scratch;  // Lsq
    std::vector<double> legendre_scratch;   // Lsq
    std::vector<double> harmonics;          // slot j of neighbour e at j*count + e
    std::vector<double> dx, dy, dz;
    std::vector<double> squared_distances;
    std::vector<double> distances;
    std::vector<unsigned char> self_flags;
    std::vector<std::int32_t> neighbor_species;  // compression 1 only
    std::vector<double> weights;
    std::vector<double> gto_radial;        // K*count with the memo, else count
    std::vector<double> gto_exps;          // distinct decay u of neighbour e at u*count + e
    std::vector<double> poly_accumulator;  // (ch*Lsq + slot)*n_grid + g
    std::vector<double> poly_bounds;       // n_grid, scratch of a radial row
    SoapRadialMemo poly_memo;              // keyed by distance
    SoapRadialMemo gto_memo;               // keyed by squared distance
    std::vector<double> slot_sums;         // 2L + 1
    std::vector<std::int64_t> channel_offsets;
    std::vector<std::int64_t> channel_cursors;
    std::vector<double> coefficients;   // (ch*n + k)*Lsq + slot
    std::vector<double> total_density;  // n*Lsq, compression 2
    std::vector<double> spectrum;       // one row, outer averaging
    std::vector<double> average_sum;    // structure sum of the serial averaged modes
};

// Channels of the coefficient layout: 1 for compression 1, else the species.
int soap_channel_count(const SoapOptions& options);

void size_soap_workspace(SoapWorkspace& ws, const SoapOptions& options, std::int64_t feature_count);

// Empties the memo of the chosen basis when it was filled for other parameters.
void prepare_soap_memos(SoapWorkspace& ws, const SoapOptions& options, const SoapTables& tables);

// Coefficients of `centre` (an atom index of `list`) into ws.coefficients.
// `atom_species[a - first_atom]` is the species index of atom a. The passes
// over the neighbours poll the control and throw CancelledError.
void expand_soap_density(const NeighborList& list, const std::int32_t* atom_species,
                         std::int64_t first_atom, const SoapOptions& options,
                         const SoapTables& tables, int channels, std::int64_t centre,
                         SoapWorkspace& ws, const ComputeControl* control = nullptr);

}  // namespace korvane
