#include "functions/matrices/matrix_descriptor.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/global_batch.hpp"
#include "core/parallel.hpp"
#include "functions/matrices/coulomb_matrix.hpp"
#include "functions/matrices/ewald_matrix.hpp"
#include "functions/matrices/matrix_permutation.hpp"
#include "functions/matrices/sine_matrix.hpp"
#include "functions/matrices/structure_atoms.hpp"

namespace korvane {

namespace {

const char* const kInvalidParameters = "invalid matrix descriptor parameters";
constexpr std::int64_t kLargestSquareRoot = 3037000499;  // floor(sqrt(2^63 - 1))

void check_parameters(const MatrixParameters& p) {
    const bool known_kind = p.kind == static_cast<std::int32_t>(MatrixKind::sine) ||
                            p.kind == static_cast<std::int32_t>(MatrixKind::ewald) ||
                            p.kind == static_cast<std::int32_t>(MatrixKind::coulomb);
    if (p.n_atoms_max < 1 || !(p.exponent > 0.0) || !std::isfinite(p.exponent) || !known_kind)
        throw std::invalid_argument(kInvalidParameters);
    if (p.kind != static_cast<std::int32_t>(MatrixKind::ewald)) return;
    // Only the Ewald kind reads w and accuracy.
    if (!std::isfinite(p.w) || !(p.w > 0.0)) throw std::invalid_argument(kInvalidParameters);
    if (!std::isfinite(p.accuracy) || p.accuracy <= 0.0 || p.accuracy >= 1.0)
        throw std::invalid_argument("accuracy must be between zero and one");
}

void compute_ewald_rows(const StructureBatch& batch, const MatrixParameters& p, double* result,
                        std::int64_t width, ComputeControl& control) {
    std::vector<std::unique_ptr<double[]>> matrices(static_cast<std::size_t>(batch.n_structures));
    // Default team size; progress is counted while the rows are written. Several
    // structures share the threads among themselves, each matrix then built
    // inline on its thread; a single structure shares its centres and rows.
    parallel_units(batch.n_structures, 0, &control, false, [&](std::int64_t s) {
        matrices[s] =
            ewald_sum_matrix(batch, s, p.accuracy, p.w, p.r_cut, p.g_cut, p.a, &control);
    }).rethrow(&control);
    for (std::int64_t s = 0; s < batch.n_structures; ++s) {
        throw_if_cancelled(&control);
        // A lone structure shares its output rows; a batch's are written here in
        // structure order, outside any parallel region.
        write_matrix_descriptor(matrices[s].get(), structure_atoms(batch, s).n, p.n_atoms_max,
                                p.permutation, result + s * width,
                                batch.n_structures == 1 ? 0 : 1, &control);
        matrices[s].reset();
        control.add_completed();
    }
    throw_if_cancelled(&control);
}

}  // namespace

std::int64_t matrix_descriptor_width(std::int64_t n_atoms_max, const std::string& permutation) {
    if (!is_eigenspectrum(permutation) &&
        (n_atoms_max > kLargestSquareRoot || n_atoms_max < -kLargestSquareRoot))
        throw std::invalid_argument(kInvalidParameters);
    return matrix_width(n_atoms_max, permutation);
}

void compute_matrix_descriptor(const StructureBatch& batch, const MatrixParameters& p,
                               double* result, ComputeControl& control) {
    validate_global_batch(batch);
    check_parameters(p);
    if (p.kind != static_cast<std::int32_t>(MatrixKind::ewald) &&
        !self_terms_finite(batch, p.exponent, p.permutation))
        throw std::invalid_argument(kInvalidParameters);
    throw_if_cancelled(&control);
    const std::int64_t width = matrix_width(p.n_atoms_max, p.permutation);
    reset_then_zero(&control, batch.n_structures, result, batch.n_structures * width, 0);
    if (p.kind == static_cast<std::int32_t>(MatrixKind::ewald)) {
        compute_ewald_rows(batch, p, result, width, control);
        return;
    }
    // The structures before the first one refused still run: a failure (the
    // eigensolver's) or a cancel among them comes first, as it would
    // structure by structure. An unknown permutation refuses the first
    // structure.
    std::int64_t refused = 0;
    while (refused < batch.n_structures &&
           structure_atoms(batch, refused).n <= p.n_atoms_max &&
           is_known_permutation(p.permutation))
        ++refused;
    const bool coulomb = p.kind == static_cast<std::int32_t>(MatrixKind::coulomb);
    write_structure_matrices(batch, refused, p.n_atoms_max, p.permutation, width, result, control,
                             [&](std::int64_t s, MatrixStorage& storage, ComputeControl* token) {
                                 return coulomb
                                            ? coulomb_matrix(batch, s, p.exponent, storage, token)
                                            : sine_matrix(batch, s, p.exponent, storage, token);
                             });
    // (A cancel that came after the last poll has already discarded the result.)
    if (refused < batch.n_structures) {
        if (structure_atoms(batch, refused).n > p.n_atoms_max)
            throw std::invalid_argument("structure exceeds n_atoms_max");
        check_permutation(p.permutation);
    }
}

}  // namespace korvane
