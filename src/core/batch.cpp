/*
 * Validates a flattened batch of periodic structures and supplies the 3x3 cell arithmetic the
 * checks rely on. validate_structure_batch runs its tests in a fixed order: the counts and null
 * pointers of check_batch_arrays, then each structure's offset step, periodicity and cell
 * inversion, then the offset endpoints, and finally the positions. check_batch_offsets repeats
 * only the offset tests. single_structure_view re-bases the shared pointers on one structure
 * without copying anything.
 */
#include "core/batch.hpp"

#include <cmath>
#include <stdexcept>

namespace korvane {

bool check_batch_arrays(const StructureBatch& b) {
    if (b.n_structures < 0 || b.n_atoms < 0 || b.offsets == nullptr)
        throw std::invalid_argument("invalid structure batch");
    // An empty batch stops here, so its data arrays may be null.
    if (b.n_structures == 0) return false;
    if (b.numbers == nullptr || b.positions == nullptr || b.cells == nullptr || b.pbc == nullptr)
        throw std::invalid_argument("structure batch contains null arrays");
    return true;
}

// The inverse is discarded: invert_cell is called only so that a singular or non-finite cell
// throws.
void check_structure_cell(const StructureBatch& b, std::int64_t s) {
    if (b.offsets[s] > b.offsets[s + 1]) throw std::invalid_argument("offsets must be monotonic");
    for (int k = 0; k < 3; ++k)
        if (b.pbc[3 * s + k] != 1)
            throw std::invalid_argument("only fully periodic structures are supported");
    (void)invert_cell(cell_of(b, s));
}

void validate_structure_batch(const StructureBatch& b) {
    if (!check_batch_arrays(b)) return;
    for (std::int64_t s = 0; s < b.n_structures; ++s) check_structure_cell(b, s);
    // With the monotonic steps checked per structure, these endpoints keep every offset within
    // 0..n_atoms, so the position reads below stay in range.
    if (b.offsets[0] != 0 || b.offsets[b.n_structures] != b.n_atoms)
        throw std::invalid_argument("offsets do not describe the flattened arrays");
    check_positions_finite(b);
}

void check_positions_finite(const StructureBatch& b) {
    for (std::int64_t i = 0; i < 3 * b.n_atoms; ++i)
        if (!std::isfinite(b.positions[i])) throw std::invalid_argument("positions must be finite");
}

void check_batch_offsets(const StructureBatch& b) {
    // Unlike check_batch_arrays, this accepts a null offsets pointer when there are no structures.
    if (b.n_structures < 0 || b.n_atoms < 0 || (b.n_structures > 0 && b.offsets == nullptr))
        throw std::invalid_argument("invalid structure batch");
    if (b.n_structures == 0) return;
    for (std::int64_t s = 0; s < b.n_structures; ++s)
        if (b.offsets[s] > b.offsets[s + 1])
            throw std::invalid_argument("offsets must be monotonic");
    if (b.offsets[0] != 0 || b.offsets[b.n_structures] != b.n_atoms)
        throw std::invalid_argument("offsets do not describe the flattened arrays");
}

Cell cell_of(const StructureBatch& b, std::int64_t s) {
    Cell m;
    for (int e = 0; e < 9; ++e) m[e] = b.cells[9 * s + e];
    return m;
}

double cell_determinant(const Cell& m) {
    // Cofactor expansion along the first row. For the identity, a = 1 and b = c = 0, so the result
    // is 1.
    const double a = m[4] * m[8] - m[5] * m[7];
    const double b = m[3] * m[8] - m[5] * m[6];
    const double c = m[3] * m[7] - m[4] * m[6];
    return (a * m[0] - b * m[1]) + c * m[2];
}

Cell invert_cell(const Cell& m) {
    const double det = cell_determinant(m);
    // The bound is absolute, not relative to the cell size: a cube of edge 1e-5 has determinant
    // 1e-15 and is refused.
    if (!std::isfinite(det) || std::fabs(det) < 1e-14)
        throw std::invalid_argument("cell matrix is singular");
    return Cell{(m[4] * m[8] - m[5] * m[7]) / det, (m[2] * m[7] - m[1] * m[8]) / det,
                (m[1] * m[5] - m[2] * m[4]) / det, (m[5] * m[6] - m[3] * m[8]) / det,
                (m[0] * m[8] - m[2] * m[6]) / det, (m[2] * m[3] - m[0] * m[5]) / det,
                (m[3] * m[7] - m[4] * m[6]) / det, (m[1] * m[6] - m[0] * m[7]) / det,
                (m[0] * m[4] - m[1] * m[3]) / det};
}

// Example: offsets {0, 3, 5} and s = 1 give begin 3 and local_offsets {0, 2}, with positions
// advanced by 9 doubles and cells by 9.
StructureBatch single_structure_view(const StructureBatch& b, std::int64_t s,
                                     std::array<std::int64_t, 2>& local_offsets) {
    const std::int64_t begin = b.offsets[s];
    local_offsets = {0, b.offsets[s + 1] - begin};
    StructureBatch view;
    view.numbers = b.numbers + begin;
    view.positions = b.positions + 3 * begin;
    view.cells = b.cells + 9 * s;
    view.pbc = b.pbc + 3 * s;
    view.offsets = local_offsets.data();
    view.n_structures = 1;
    view.n_atoms = local_offsets[1];
    return view;
}

}  // namespace korvane
