#pragma once
// Non-owning view of a batch of periodic structures and its validation.

#include <array>
#include <cstdint>

namespace korvane {

using Cell = std::array<double, 9>;  // row-major; row k is lattice vector k

struct StructureBatch {
    const std::int32_t* numbers = nullptr;    // n_atoms
    const double* positions = nullptr;        // 3 per atom
    const double* cells = nullptr;            // 9 per structure
    const std::int32_t* pbc = nullptr;        // 3 per structure
    const std::int64_t* offsets = nullptr;    // n_structures + 1
    std::int64_t n_structures = 0;
    std::int64_t n_atoms = 0;
};

// The first tests of both full checks: counts not negative and offsets present
// ("invalid structure batch"), then, for a batch with structures, no null array
// ("structure batch contains null arrays"). False for a batch without
// structures, which is accepted at once.
bool check_batch_arrays(const StructureBatch& batch);
// Structure s of a batch: offsets monotonic at s, fully periodic, invertible cell.
void check_structure_cell(const StructureBatch& batch, std::int64_t s);

// Full consistency check run before any work; throws std::invalid_argument.
void validate_structure_batch(const StructureBatch& batch);

// Only the offsets: monotonic, starting at 0 and ending at n_atoms. Used by
// every path that reads the arrays without the full check.
void check_batch_offsets(const StructureBatch& batch);

// Every coordinate finite, else std::invalid_argument("positions must be finite").
// The neighbour search runs it first; paths that read positions without a search
// (LODE) call it themselves.
void check_positions_finite(const StructureBatch& batch);

Cell cell_of(const StructureBatch& batch, std::int64_t structure);
double cell_determinant(const Cell& m);
// Throws std::invalid_argument("cell matrix is singular").
Cell invert_cell(const Cell& m);

// View of structure s alone; `local_offsets` must outlive the view.
StructureBatch single_structure_view(const StructureBatch& batch, std::int64_t s,
                                     std::array<std::int64_t, 2>& local_offsets);

}  // namespace korvane
