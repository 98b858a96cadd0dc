#pragma once
// Compiles the contraction trees of an MLIP-4 model into evaluation nodes
// (basic moment components, z^2 reductions, sums of products) and evaluates
// a node for one atom.

#include <cstdint>
#include <vector>

#include "calculators/potential_models/mtp/mlip4/mlip4_basis.hpp"

namespace korvane {

struct Mtp4LinearTerm {
    std::int32_t node = 0;
    double coefficient = 0.0;
};

struct Mtp4ProductTerm {
    std::int32_t left = 0;
    std::int32_t right = 0;
    std::int32_t coefficient = 0;
};

struct Mtp4Node {
    enum Kind : std::int32_t { Basic = 0, Linear = 1, Product = 2 };
    std::int32_t node_kind = Basic;
    std::int32_t basic_index = -1;
    std::vector<Mtp4LinearTerm> linear_terms;
    std::vector<Mtp4ProductTerm> product_terms;
};

// One tensor component of an inner tree node: its function and the
// coordinates (0 = x, 1 = y, 2 = z) of its result slots.
struct Mtp4GramCandidate {
    Mtp4BasisFunction basis_function;
    std::vector<std::int32_t> coordinates;
};

struct CompiledMtp4ModelImpl;

// Fills basic_moments, nodes, gram_candidates, the trees' components,
// dependent and outputs. A z^2 reduction whose lower moment is missing throws
// out_of_range "invalid map<K, T> key".
void compile_mtp4_model(CompiledMtp4ModelImpl& model);

// Value of node i for one atom; basic holds the basic moments, cache and done
// one entry per node (done all clear at the start of the atom).
double evaluate_mtp4_node(const CompiledMtp4ModelImpl& model, std::int32_t i, const double* basic,
                          double* cache, unsigned char* done);

}  // namespace korvane
