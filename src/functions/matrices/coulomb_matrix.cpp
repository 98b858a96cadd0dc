#include "functions/matrices/coulomb_matrix.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/global_batch.hpp"
#include "core/parallel.hpp"
#include "functions/matrices/matrix_permutation.hpp"
#include "functions/matrices/structure_atoms.hpp"

namespace korvane {

namespace {

// Rows per tile of the copy into the lower triangle: a tile of the upper
// triangle is read while it is in cache.
constexpr std::int64_t kMirrorTile = 32;

}  // namespace

double* coulomb_matrix(const StructureBatch& batch, std::int64_t structure, double exponent,
                       MatrixStorage& storage, ComputeControl* control) {
    const StructureAtoms atoms = structure_atoms(batch, structure);
    const std::int64_t n = atoms.n;
    const std::int32_t* z = atoms.numbers;
    const double* r = atoms.positions;
    double* const m = matrix_storage(storage, n);
    // Row j from its diagonal to its end.
    const auto upper_row = [&](std::int64_t j) {
        double* row = m + j * n;
        const double zj = static_cast<double>(z[j]);
        row[j] = std::pow(zj, exponent) * 0.5;
        for (std::int64_t k = j + 1; k < n; ++k) {
            const double dx = r[3 * j] - r[3 * k];
            const double dy = r[3 * j + 1] - r[3 * k + 1];
            const double dz = r[3 * j + 2] - r[3 * k + 2];
            const double d = (dx * dx + dy * dy) + dz * dz;
            row[k] = (static_cast<double>(z[k]) * zj) / std::sqrt(d);
        }
    };
    // Rows j and n - 1 - j together hold n + 1 entries of the upper triangle,
    // so every unit does the same work.
    parallel_for((n + 1) / 2, 0, control, false, [&](std::int64_t j) {
        upper_row(j);
        if (n - 1 - j == j) return;
        throw_if_cancelled(control);
        upper_row(n - 1 - j);
    });
    // The rows of tile t, below the diagonal, from the columns of the upper
    // triangle; tiles t and tiles - 1 - t together copy as much as any other pair.
    const std::int64_t tiles = (n + kMirrorTile - 1) / kMirrorTile;
    const auto mirror_tile = [&](std::int64_t t) {
        const std::int64_t row_begin = t * kMirrorTile;
        const std::int64_t row_end = std::min(n, row_begin + kMirrorTile);
        for (std::int64_t col_begin = 0; col_begin < row_end; col_begin += kMirrorTile) {
            for (std::int64_t j = row_begin; j < row_end; ++j) {
                double* row = m + j * n;
                const std::int64_t col_end = std::min(j, col_begin + kMirrorTile);
                for (std::int64_t k = col_begin; k < col_end; ++k) row[k] = m[k * n + j];
            }
        }
    };
    parallel_for((tiles + 1) / 2, 0, control, false, [&](std::int64_t t) {
        mirror_tile(t);
        if (tiles - 1 - t == t) return;
        throw_if_cancelled(control);
        mirror_tile(tiles - 1 - t);
    });
    return m;
}

bool self_terms_finite(const StructureBatch& batch, double exponent,
                       const std::string& permutation) {
    // The largest number has the largest entry for a positive exponent; for
    // any other exponent every entry is at most 0.5.
    std::int32_t largest = 0;
    for (std::int64_t i = 0; i < batch.n_atoms; ++i) largest = std::max(largest, batch.numbers[i]);
    if (largest == 0) return true;
    const double entry = std::pow(static_cast<double>(largest), exponent) * 0.5;
    if (!std::isfinite(entry)) return false;
    return permutation != "sorted_l2" || std::isfinite(entry * entry);
}

std::int64_t coulomb_matrix_width(std::int64_t n_atoms_max, const std::string& permutation) {
    if (n_atoms_max <= 0 || n_atoms_max > std::numeric_limits<std::int64_t>::max() / n_atoms_max)
        throw std::invalid_argument("n_atoms_max must be a positive value");
    return matrix_width(n_atoms_max, permutation);
}

void compute_coulomb_matrix_descriptor(const StructureBatch& batch, std::int64_t n_atoms_max,
                                       const std::string& permutation, double exponent,
                                       double* result, ComputeControl& control) {
    validate_global_batch(batch);
    if (!std::isfinite(exponent))
        throw std::invalid_argument("invalid Coulomb matrix parameters");
    if (!is_known_permutation(permutation) || !self_terms_finite(batch, exponent, permutation))
        throw std::invalid_argument("invalid Coulomb matrix parameters");
    // A cancel requested before the call is cleared here; only one made while
    // the structures run stops the call.
    const std::int64_t width = matrix_width(n_atoms_max, permutation);
    reset_then_zero(&control, batch.n_structures, result, batch.n_structures * width, 0);
    // The structures before the first one refused still run: a failure or a
    // cancel among them comes first, as it would structure by structure.
    std::int64_t refused = 0;
    while (refused < batch.n_structures && structure_atoms(batch, refused).n >= 1 &&
           structure_atoms(batch, refused).n <= n_atoms_max)
        ++refused;
    write_structure_matrices(batch, refused, n_atoms_max, permutation, width, result, control,
                             [&](std::int64_t s, MatrixStorage& storage, ComputeControl* token) {
                                 return coulomb_matrix(batch, s, exponent, storage, token);
                             });
    // (A cancel that came after the last poll has already discarded the result.)
    if (refused < batch.n_structures) {
        if (structure_atoms(batch, refused).n < 1)
            throw std::invalid_argument("matrix descriptors do not accept empty structures");
        throw std::invalid_argument("structure exceeds n_atoms_max");
    }
}

}  // namespace korvane
