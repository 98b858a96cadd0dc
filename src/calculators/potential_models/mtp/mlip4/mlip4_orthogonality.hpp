#pragma once
// The dependence test of MLIP-4 bases: the Gram matrix of all tensor
// components of inner contraction nodes, computed exactly in quad-double
// arithmetic under a model in which every basic moment component with a z
// power of at most 1 is an independent standard normal variable, factorised
// as L D L^T; a component whose pivot falls below 1e-20 depends on earlier ones.

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "calculators/potential_models/mtp/mlip4/mlip4_compiler.hpp"
#include "calculators/potential_models/mtp/mlip4/mlip4_quad.hpp"

namespace korvane {

using Mtp4Triple = std::array<std::int32_t, 3>;
using Mtp4MomentPolynomial = std::map<Mtp4Triple, Mtp4Quad>;
using Mtp4PolynomialMemo = std::map<Mtp4Triple, Mtp4MomentPolynomial>;
// Results of contract_and_average for one starting function, by the number
// of contractions left and the exponents.
using Mtp4AverageMemo = std::map<std::vector<std::int32_t>, Mtp4Quad>;

// x^a y^b z^c on the unit sphere with z^2 = 1 - x^2 - y^2 applied until the
// z power is at most 1.
Mtp4MomentPolynomial moment_polynomial(const Mtp4Triple& abc, Mtp4PolynomialMemo& memo);

// Expectation of the product of the moment polynomials of one radial index.
// A memo may be shared between calls: the polynomials do not depend on it.
Mtp4Quad gaussian_expectation(const std::vector<Mtp4Triple>& exponents,
                              Mtp4WorkBudget* budget = nullptr,
                              Mtp4PolynomialMemo* memo = nullptr);

// f's moments ordered by (radial index, rank); one exponent triple per moment.
// The value depends only on the arguments, so results may be remembered in
// `averages` (one memo per starting function): the many orders in which
// contractions reach one set of exponents are then computed once.
Mtp4Quad contract_and_average(Mtp4BasisFunction f, std::vector<Mtp4Triple> exps,
                              Mtp4WorkBudget* budget = nullptr,
                              Mtp4PolynomialMemo* memo = nullptr,
                              Mtp4AverageMemo* averages = nullptr);

Mtp4Quad basis_inner_product(const Mtp4GramCandidate& a, const Mtp4GramCandidate& b,
                             Mtp4WorkBudget* budget = nullptr,
                             Mtp4PolynomialMemo* memo = nullptr);

// One bit per candidate: set when it is linearly dependent on those before it.
std::vector<bool> find_dependent_candidates(const std::vector<Mtp4GramCandidate>& candidates,
                                            Mtp4WorkBudget* budget = nullptr);

}  // namespace korvane
