#pragma once
// Hyperspherical harmonic arrays U of the SO(4) bispectrum, built layer by
// layer from the Cayley-Klein parameters of a neighbour, and the
// Clebsch-Gordan coefficients that couple two layers. Angular indices are
// doubled: j stands for j/2, and magnetic indices run 0 .. j.

#include <cstdint>
#include <vector>

#include "functions/pyxtal/so3_special_functions.hpp"

namespace korvane {

// Entries of an array up to layer jmax: sum of (t + 1)^2 for t <= jmax; -1 when
// it does not fit 64 bits.
std::int64_t so4_u_array_size(std::int64_t jmax);

// q[j]: first entry of layer j; entry (mb, ma) of layer j at q[j] + mb (j + 1) + ma.
std::vector<std::int32_t> so4_layer_offsets(std::int32_t jmax);

// U of the vector (x, y, z) for the pair cutoff rc, into `u` (so4_u_array_size
// entries). A vector shorter than 1e-14 gives 1 in layer 0 and zeros elsewhere.
void so4_u_array(double x, double y, double z, std::int32_t jmax, const std::int32_t* q,
                 double rc, double rfac0, double rmin0, Complex* u);

// Racah's formula, factorials as tgamma(n + 1); m1 in 0 .. j1, m2 in 0 .. j2.
double clebsch_gordan(std::int32_t j1, std::int32_t j2, std::int32_t j, std::int32_t m1,
                      std::int32_t m2);

}  // namespace korvane
