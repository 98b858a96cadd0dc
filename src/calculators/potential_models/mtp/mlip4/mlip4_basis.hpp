#pragma once
// MLIP-4 basis functions (contractions of moment tensors), their order and
// canonical form, and the binary contraction trees built from them.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "calculators/potential_models/mtp/mlip4/mlip4_json.hpp"

namespace korvane {

// d moments: values[i] (i < d) is the radial index of moment i and
// values[(i + 1) * d + j] the matrix entry M[i][j]; M[i][i] is the rank of
// moment i, M[i][j] the number of contractions between moments i and j.
struct Mtp4BasisFunction {
    std::int32_t moment_count = 0;
    std::vector<std::int32_t> values;
};

bool basis_function_less(const Mtp4BasisFunction& a, const Mtp4BasisFunction& b);

struct Mtp4BasisLess {
    bool operator()(const Mtp4BasisFunction& a, const Mtp4BasisFunction& b) const {
        return basis_function_less(a, b);
    }
};

struct Mtp4BasisSplit {
    Mtp4BasisFunction half0;
    Mtp4BasisFunction half1;
    std::vector<std::int32_t> moment_map;  // moment of f at each position of half0 then half1
};

struct Mtp4ContractionNode {
    std::int32_t moment_count = 0;
    std::vector<std::int32_t> values;
    std::array<Mtp4ContractionNode*, 2> children{{nullptr, nullptr}};  // not owned
    std::vector<std::int32_t> side;
    std::vector<std::int32_t> moment_map;
    std::vector<std::int32_t> components;  // evaluation node per tensor component
};

using Mtp4TreeMemo =
    std::map<Mtp4BasisFunction, std::unique_ptr<Mtp4ContractionNode>, Mtp4BasisLess>;

// Counts the work of one load and refuses a basis that would take too long
// to compile or test ("MLIP-4 basis is too large to load").
class Mtp4WorkBudget {
public:
    explicit Mtp4WorkBudget(std::uint64_t limit = kDefaultLimit) : left_(limit) {}
    void spend(std::uint64_t units);
    static constexpr std::uint64_t kDefaultLimit = 500000000ULL;  // some seconds of work

private:
    std::uint64_t left_;
};

// Saturating helpers for work estimates.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b);
std::uint64_t saturating_pow3(std::int64_t n);

inline std::int32_t contraction_count(const Mtp4BasisFunction& f, std::int64_t i, std::int64_t j) {
    const std::int64_t d = f.moment_count;
    return f.values[static_cast<std::size_t>((i + 1) * d + j)];
}

// Sum of ranks minus twice the contractions; 0 when there are no moments.
std::int64_t result_rank(const Mtp4BasisFunction& f);

// Reads one entry of basis_functions; throws invalid_argument.
Mtp4BasisFunction parse_basis_function(const JsonValue& value);

// Rewrites f into its canonical form (radial indices ascending, then the least
// matrix in row-major order, first permutation in lexicographic order among
// equals) and returns the permutation: entry k is the old index of moment k.
std::vector<std::int32_t> canonicalize_basis_function(Mtp4BasisFunction& f,
                                                      Mtp4WorkBudget* budget = nullptr);

Mtp4BasisSplit split_basis_function(const Mtp4BasisFunction& f,
                                    const std::vector<std::int32_t>& side,
                                    Mtp4WorkBudget* budget = nullptr);

struct CompiledMtp4ModelImpl;

// The node of f in the model's tree memo, built with its subtree when absent;
// raises the model's radial_funcs_count.
Mtp4ContractionNode* build_contraction_tree(CompiledMtp4ModelImpl& model,
                                            const Mtp4BasisFunction& f);

}  // namespace korvane
