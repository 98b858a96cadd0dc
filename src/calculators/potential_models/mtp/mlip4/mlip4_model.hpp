#pragma once
// An MLIP-4 potential file compiled for evaluation: species, parameters, radial basis, basis functions
// with their contraction trees, and the compiled evaluation nodes.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "calculators/potential_models/mtp/mlip4/mlip4_basis.hpp"
#include "calculators/potential_models/mtp/mlip4/mlip4_compiler.hpp"
#include "calculators/potential_models/mtp/mlip4/mlip4_radial_basis.hpp"

namespace korvane {

using Mtp4Quadruple = std::array<std::int32_t, 4>;  // (mu, a, b, c)

struct CompiledMtp4ModelImpl {
    std::int32_t species_count = 0;
    std::int32_t radial_funcs_count = 0;
    std::vector<std::int32_t> species_order;
    std::vector<double> params;
    double radial_scale = 1.0;
    Mtp4RadialBasis radial_basis;
    bool is_orth = false;
    Mtp4TreeMemo tree_memo;
    std::vector<Mtp4BasisFunction> basis_functions;
    std::vector<Mtp4Quadruple> basic_moments;
    std::map<Mtp4Quadruple, std::int32_t> basic_moment_index;
    std::vector<Mtp4Node> nodes;
    std::vector<Mtp4GramCandidate> gram_candidates;
    std::vector<std::int32_t> outputs;
    std::vector<bool> dependent;
    // Work left for this load (trees, compiler, dependence test).
    Mtp4WorkBudget load_budget;
};

struct CompiledMtp4Model {
    std::unique_ptr<CompiledMtp4ModelImpl> impl;
};

std::unique_ptr<CompiledMtp4ModelImpl> new_compiled_mtp4_model_impl();

}  // namespace korvane
