/*
 * Turns one structure's n x n matrix into its output row. After n and the permutation are checked,
 * the eigenspectrum path replaces the matrix with its eigenvalues and pads them to n_atoms_max.
 * The other paths build an index order, the identity for "none" or descending row norm for
 * "sorted_l2". They apply it to both rows and columns and write an n_atoms_max x n_atoms_max block
 * with zeros past n. matrix_width gives the row length that each path fills.
 */
#include "functions/matrices/matrix_permutation.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <vector>

#include "core/parallel.hpp"
#include "core/symmetric_eigenvalues.hpp"

namespace korvane {

namespace {

// sqrt of the sum of squares of a row: complete groups of four columns summed
// left to right and added to the total, then the remaining one to three terms.
double row_norm(const double* row, std::int64_t n) {
    double total = 0.0;
    std::int64_t k = 0;
    // The order of additions depends only on n, so a row always gives the same norm; for n = 6,
    // columns 0-3 are summed as one group, then columns 4 and 5 are added singly.
    for (; k + 4 <= n; k += 4) {
        const double group =
            ((row[k] * row[k] + row[k + 1] * row[k + 1]) + row[k + 2] * row[k + 2]) +
            row[k + 3] * row[k + 3];
        total = total + group;
    }
    for (; k < n; ++k) total = total + row[k] * row[k];
    return std::sqrt(total);
}

}  // namespace

bool is_eigenspectrum(const std::string& permutation) { return permutation == "eigenspectrum"; }

bool is_known_permutation(const std::string& permutation) {
    return permutation == "none" || permutation == "sorted_l2" || is_eigenspectrum(permutation);
}

void check_permutation(const std::string& permutation) {
    if (!is_known_permutation(permutation))
        throw std::invalid_argument(
            "permutation must be 'none', 'sorted_l2', or 'eigenspectrum'");
}

std::int64_t matrix_width(std::int64_t n_atoms_max, const std::string& permutation) {
    return is_eigenspectrum(permutation) ? n_atoms_max : n_atoms_max * n_atoms_max;
}

void write_matrix_descriptor(double* matrix, std::int64_t n, std::int64_t n_atoms_max,
                             const std::string& permutation, double* row, int num_threads,
                             ComputeControl* control) {
    // Checked before anything is written, so a refused structure leaves `row` untouched.
    if (n > n_atoms_max) throw std::invalid_argument("structure exceeds n_atoms_max");
    check_permutation(permutation);
    if (is_eigenspectrum(permutation)) {
        const std::vector<double> values = symmetric_eigenvalues(matrix, n, control);
        std::copy(values.begin(), values.end(), row);
        // Zero-pads the slots between the eigenvalues and n_atoms_max.
        std::fill(row + values.size(), row + n_atoms_max, 0.0);
        return;
    }
    std::vector<std::int64_t> order(static_cast<std::size_t>(n));
    std::iota(order.begin(), order.end(), std::int64_t{0});
    if (permutation == "sorted_l2") {
        std::vector<double> norms(static_cast<std::size_t>(n));
        parallel_for(n, num_threads, control, false,
                     [&](std::int64_t i) { norms[i] = row_norm(matrix + i * n, n); });
        // Largest norm first; the stable sort keeps atoms with equal norms in their original
        // order.
        std::stable_sort(order.begin(), order.end(),
                         [&](std::int64_t a, std::int64_t b) { return norms[a] > norms[b]; });
    }
    const std::int64_t N = n_atoms_max;
    // Each output row i writes only its own N values, so the rows may run on any threads; rows
    // from n up to N are all zero.
    parallel_for(N, num_threads, control, false, [&](std::int64_t i) {
        double* out = row + i * N;
        if (i >= n) {
            std::fill(out, out + N, 0.0);
            return;
        }
        const double* source = matrix + order[i] * n;
        // One order on both axes: with n = 2, N = 3 and order {1, 0}, out row 0 is m[1][1],
        // m[1][0], 0.
        for (std::int64_t j = 0; j < n; ++j) out[j] = source[order[j]];
        std::fill(out + n, out + N, 0.0);
    });
}

}  // namespace korvane
