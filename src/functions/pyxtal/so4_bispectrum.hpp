#pragma once
// SO(4) bispectrum of one atom: the weighted U arrays of its neighbours summed
// with a self term, two layers coupled by Clebsch-Gordan coefficients and
// contracted with a third, for each selected triple (j1, j2, j).

#include <cstdint>
#include <vector>

#include "core/batch.hpp"
#include "core/control.hpp"
#include "core/neighbors.hpp"
#include "functions/pyxtal/pyxtal_params.hpp"
#include "functions/pyxtal/so3_special_functions.hpp"

namespace korvane {

struct BispectrumTriple {
    std::int32_t j1 = 0;
    std::int32_t j2 = 0;
    std::int32_t j = 0;
};

// Diagonal mode (kind 3): `diagonal` 2 keeps (j1, j1, j1), 1 keeps j2 = j1, 3
// keeps j >= j1, anything else every triple; otherwise j >= j1.
std::vector<BispectrumTriple> bispectrum_index_triples(std::int32_t jmax, std::int32_t diagonal,
                                                       bool diagonal_mode);

// Length of bispectrum_index_triples in closed form; -1 when it does not fit
// 64 bits.
std::int64_t bispectrum_triple_count(std::int64_t jmax, std::int32_t diagonal, bool diagonal_mode);

// Tables shared read-only by every atom of a call: the layer offsets, the
// triples and, per triple and output index m, the coefficients
// clebsch_gordan(j1, j2, j, m1min(m) + i, m2max(m) - i) that the coupling reads.
struct So4Tables {
    std::int32_t jmax = 0;
    std::int32_t u_size = 0;
    std::vector<std::int32_t> q;
    std::vector<BispectrumTriple> triples;
    std::vector<std::size_t> cg_start;  // per triple, j + 1 starts (and one more)
    std::vector<std::size_t> cg_row;    // per triple: its first index into cg_start
    std::vector<double> cg;
};

So4Tables build_so4_tables(const PyXtalParams& p, std::int32_t jmax);

struct So4Workspace {
    std::vector<Complex> u;
    std::vector<Complex> total;
};

void size_so4_workspace(So4Workspace& ws, const So4Tables& t);

// Row of atom `atom` of `batch` (one value per triple), whose row `list`
// holds; first_atom + i is the index of atom i of `batch` in the parameters'
// per-atom radii and weights. The neighbours poll the control (an atom of a
// tiny cell has millions) and throw CancelledError.
void so4_atom_bispectrum(const StructureBatch& batch, std::int64_t atom, std::int64_t first_atom,
                         const PyXtalParams& p, const NeighborList& list, const So4Tables& t,
                         So4Workspace& ws, double* row, const ComputeControl* control = nullptr);

}  // namespace korvane
