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

std::vector<double> coulomb_matrix(const StructureBatch& batch, std::int64_t structure,
                                   double exponent, const ComputeControl* control) {
    const StructureAtoms atoms = structure_atoms(batch, structure);
    const std::int64_t n = atoms.n;
    const std::int32_t* z = atoms.numbers;
    const double* r = atoms.positions;
    return matrix_by_rows(n, control, [&](std::int64_t j, double* m) {
        double* row = m + j * n;
        // (j, k) for k < j is the value computed for (k, j) in an earlier row.
        for (std::int64_t k = 0; k < j; ++k) row[k] = m[k * n + j];
        const double zj = static_cast<double>(z[j]);
        row[j] = std::pow(zj, exponent) * 0.5;
        for (std::int64_t k = j + 1; k < n; ++k) {
            const double dx = r[3 * j] - r[3 * k];
            const double dy = r[3 * j + 1] - r[3 * k + 1];
            const double dz = r[3 * j + 2] - r[3 * k + 2];
            const double d = (dx * dx + dy * dy) + dz * dz;
            row[k] = (static_cast<double>(z[k]) * zj) / std::sqrt(d);
        }
    });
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
    for (std::int64_t s = 0; s < batch.n_structures; ++s) {
        throw_if_cancelled(&control);
        const std::int64_t n = structure_atoms(batch, s).n;
        if (n < 1)
            throw std::invalid_argument("matrix descriptors do not accept empty structures");
        if (n > n_atoms_max) throw std::invalid_argument("structure exceeds n_atoms_max");
        write_matrix_descriptor(coulomb_matrix(batch, s, exponent, &control), n, n_atoms_max,
                                permutation, result + s * width, &control);
        control.add_completed();
    }
    // A cancel that came after the last poll still discards the result.
    throw_if_cancelled(&control);
}

}  // namespace korvane
