#pragma once
// compute_matrix: sine, Ewald sum or Coulomb matrices of a batch, permuted and
// padded row by row.

#include <cstdint>
#include <string>

#include "core/batch.hpp"
#include "core/control.hpp"

namespace korvane {

enum class MatrixKind : std::int32_t { sine = 0, ewald = 1, coulomb = 2 };

// Row width of compute_matrix. Refuses, before anything else, an n_atoms_max
// whose square does not fit in 64 bits when the width is that square; a
// negative width ("eigenspectrum") is left to the array constructor.
std::int64_t matrix_descriptor_width(std::int64_t n_atoms_max, const std::string& permutation);

struct MatrixParameters {
    std::int64_t n_atoms_max = 0;
    std::string permutation;
    double exponent = 2.4;
    std::int32_t kind = 0;
    double accuracy = 1e-05;
    double w = 1.0;
    double r_cut = 0.0;
    double g_cut = 0.0;
    double a = 0.0;
};

// Checks the batch, the parameters and the control, resets the control, zeroes
// `result` (n_structures rows of matrix_descriptor_width values) and fills it.
// Several structures run on the threads, a lone structure's centres or rows
// instead. The sine and Coulomb matrices are built and written on their
// structure's thread; the Ewald matrices are all built first, then written in
// structure order. A structure larger than n_atoms_max fails the call once
// the structures before it have run. The control is polled
// inside every structure's matrix, permutation and eigensolver, and once more
// at the end, so a cancel made at any time after the reset raises CancelledError.
void compute_matrix_descriptor(const StructureBatch& batch, const MatrixParameters& parameters,
                               double* result, ComputeControl& control);

}  // namespace korvane
