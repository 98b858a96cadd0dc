#pragma once
// Gauss-Legendre quadrature rules on [-1, 1].

#include <cstdint>

namespace korvane {

// The n-point rule: nodes ascending and their weights 2 / ((1 - x^2) P_n'(x)^2),
// each node by Newton's method on P_n from cos((j + 3/4) pi / (n + 1/2)),
// mirrored about 0. Newton stops after a step below `last_step`, and the
// weight takes P_n' from before that step: a last step of 3e-14 leaves the
// weights about 1e-14 off, one of 2e-16 exact to rounding.
void gauss_legendre_rule(std::int32_t n, double last_step, double* nodes, double* weights);

}  // namespace korvane
