#pragma once
// The atoms of one structure of a checked batch, as the matrix builders read
// them, and the structure loop of the matrices that are built from the atoms
// alone (sine and Coulomb).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/batch.hpp"
#include "core/control.hpp"
#include "core/uninitialised_allocator.hpp"
#include "core/parallel.hpp"
#include "core/per_thread.hpp"
#include "functions/matrices/matrix_permutation.hpp"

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

// Room for one n x n matrix, kept by a thread across its structures. It only
// grows, and what it adds is left uninitialised: every entry is written before
// it is read, and the pages of a fresh large matrix are first touched by the
// threads that fill its rows.
using MatrixStorage = std::vector<double, UninitialisedAllocator<double>>;

inline double* matrix_storage(MatrixStorage& storage, std::int64_t n) {
    const auto count = static_cast<std::size_t>(n * n);
    if (storage.size() < count) {
        // Nothing in it is kept, so it is not copied into the larger block.
        storage.clear();
        storage.resize(count);
    }
    return storage.data();
}

// An n x n matrix in `storage`, built by fill_row(i, m), which writes row i of
// m and reads no other row. The rows run on the threads (in order when called
// inside a parallel region); the control is polled before every row.
template <class FillRow>
double* matrix_by_rows(std::int64_t n, MatrixStorage& storage, ComputeControl* control,
                       FillRow&& fill_row) {
    double* m = matrix_storage(storage, n);
    parallel_for(n, 0, control, false, [&](std::int64_t i) { fill_row(i, m); });
    return m;
}

// Writes the rows of structures [0, count) of the batch, row s of `width`
// values at result + s * width, from the matrix that build(s, storage,
// control) makes in `storage` and returns. Several structures run on the
// threads, each matrix built and written on its thread in that thread's
// storage; a lone structure runs on the calling thread and shares its rows
// among the threads. Every structure written counts as done. Throws, after
// the loop, the failure of the lowest structure, else CancelledError when a
// structure was skipped or the control is cancelled.
template <class Build>
void write_structure_matrices(const StructureBatch& batch, std::int64_t count,
                              std::int64_t n_atoms_max, const std::string& permutation,
                              std::int64_t width, double* result, ComputeControl& control,
                              Build&& build) {
    PerThread<MatrixStorage> storage(0, {});
    parallel_for(count, 0, &control, true, [&](std::int64_t s) {
        double* matrix = build(s, storage.local(), &control);
        write_matrix_descriptor(matrix, structure_atoms(batch, s).n, n_atoms_max, permutation,
                                result + s * width, 0, &control);
    });
}

}  // namespace korvane
