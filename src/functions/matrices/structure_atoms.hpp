#pragma once
// The atoms of one structure of a checked batch, as the matrix builders read them.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/batch.hpp"
#include "core/control.hpp"

namespace korvane {

struct StructureAtoms {
    std::int64_t n = 0;
    const std::int32_t* numbers = nullptr;
    const double* positions = nullptr;  // 3 per atom, as stored (not wrapped)
};

inline StructureAtoms structure_atoms(const StructureBatch& batch, std::int64_t structure) {
    const std::int64_t begin = batch.offsets[structure];
    return {batch.offsets[structure + 1] - begin, batch.numbers + begin,
            batch.positions + 3 * begin};
}

// An n x n matrix built row by row: fill_row(i, m) writes row i of m (rows
// below i are already there). The matrix is reserved, not filled, so the pages
// of a large one are first touched inside the loop, which polls the control
// before every row.
template <class FillRow>
std::vector<double> matrix_by_rows(std::int64_t n, const ComputeControl* control,
                                   FillRow&& fill_row) {
    std::vector<double> m;
    m.reserve(static_cast<std::size_t>(n * n));
    for (std::int64_t i = 0; i < n; ++i) {
        throw_if_cancelled(control);
        m.resize(static_cast<std::size_t>((i + 1) * n));
        fill_row(i, m.data());
    }
    return m;
}

}  // namespace korvane
