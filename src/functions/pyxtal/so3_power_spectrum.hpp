#pragma once
// SO(3) power spectrum of one atom: expansion of the Gaussian neighbour
// density in the radial basis times complex harmonics, then
// p(n, n', l) = sum_m Re(c(n, l, m) conj c(n', l, m)).

#include <cstdint>
#include <vector>

#include "core/batch.hpp"
#include "core/control.hpp"
#include "core/neighbors.hpp"
#include "functions/pyxtal/so3_special_functions.hpp"

namespace korvane {

// Tables shared read-only by every atom of a call.
struct So3Tables {
    std::int32_t n_max = 0;
    std::int32_t l_max = 0;
    std::int32_t grid_size = 0;
    double cutoff = 0.0;
    double alpha = 0.0;
    bool weight_on = false;
    // Whether the upward recursion of i_l can be too inexact at this l_max, so
    // that each pair tests its points' error bounds.
    bool bessel_bounded = false;
    std::vector<double> radial;        // G, n_max x N
    std::vector<double> radial_peak;   // max_n |G[n N + k]|, per point k
    std::vector<double> grid_radii;    // r_k
    std::vector<double> degree_scale;  // sqrt(2 sqrt(2) pi / sqrt(2l + 1)), per l
};

So3Tables build_so3_tables(std::int32_t n_max, std::int32_t l_max, double cutoff, double alpha,
                           bool weight_on);

// Per-thread scratch, sized once for the tables.
struct So3Workspace {
    std::vector<Complex> coefficients;  // (n, l, m) at (n (L+1) + l)(2L+1) + L + m
    std::vector<Complex> harmonics;     // (L+1)^2
    std::vector<double> legendre;       // (L+1)^2
    std::vector<double> bessel;         // i_l at point k: l * N + k
    std::vector<double> bessel_point;   // L + 1
    std::vector<double> bessel_bound;   // error bound of the point's i_l, per point
};

void size_so3_workspace(So3Workspace& ws, const So3Tables& t);

// Coefficients of batch atom `atom` into ws.coefficients. The neighbours poll
// the control (an atom of a tiny cell has millions) and throw CancelledError.
void so3_atom_coefficients(const StructureBatch& batch, std::int64_t atom,
                           const NeighborList& list, const So3Tables& t, So3Workspace& ws,
                           const ComputeControl* control = nullptr);

// Columns for n = 0 .. n_max - 1, n' = 0 .. n, l = 0 .. l_max.
void so3_power_spectrum(const Complex* coefficients, const So3Tables& t, double* row);

}  // namespace korvane
