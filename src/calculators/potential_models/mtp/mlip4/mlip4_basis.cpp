/*
 * Parses MLIP-4 basis functions from JSON and rewrites each into a canonical form, so that equal
 * contractions share one key. It also builds, for each function, a binary tree of smaller
 * contractions stored in the model's tree memo. canonicalize_basis_function searches the
 * permutations that keep radial indices ascending for the least contraction matrix.
 * split_basis_function cuts a function into two canonical halves and records where each moment
 * went. build_contraction_tree tries every bipartition, keeps the cheapest and recurses on the
 * halves. Mtp4WorkBudget is charged before each expensive step, so an oversized basis fails with
 * invalid_argument instead of running for long.
 */
#include "calculators/potential_models/mtp/mlip4/mlip4_basis.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "calculators/potential_models/mtp/mlip4/mlip4_model.hpp"
#include "core/checked.hpp"

namespace korvane {

void Mtp4WorkBudget::spend(std::uint64_t units) {
    // A charge larger than what is left throws and leaves the remainder unchanged.
    if (units > left_) throw std::invalid_argument("MLIP-4 basis is too large to load");
    left_ -= units;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    // Overflow saturates at the largest uint64, which exceeds the default budget, so the next
    // spend of it throws.
    return try_mul(a, b).value_or(std::numeric_limits<std::uint64_t>::max());
}

std::uint64_t saturating_pow3(std::int64_t n) {
    // Computes 3^n, stops multiplying once saturated, and gives 1 for n <= 0.
    std::uint64_t out = 1;
    for (std::int64_t k = 0; k < n && out != std::numeric_limits<std::uint64_t>::max(); ++k)
        out = saturating_mul(out, 3);
    return out;
}

bool basis_function_less(const Mtp4BasisFunction& a, const Mtp4BasisFunction& b) {
    // Moment count decides first, so in a map using this order every function sorts after all
    // functions with fewer moments; ties compare the values vectors lexicographically.
    if (a.moment_count != b.moment_count) return a.moment_count < b.moment_count;
    return a.values < b.values;
}

std::int64_t result_rank(const Mtp4BasisFunction& f) {
    // Each contraction takes one open slot from each of its two moments. For example, ranks 2 and
    // 2 joined by 2 contractions give 2 + 2 - 2*2 = 0, a scalar. Only the upper triangle is
    // counted.
    const std::int64_t d = f.moment_count;
    if (d <= 0) return 0;
    std::int64_t rank = 0;
    for (std::int64_t i = 0; i < d; ++i) {
        rank += contraction_count(f, i, i);
        for (std::int64_t j = i + 1; j < d; ++j) rank -= 2 * std::int64_t{contraction_count(f, i, j)};
    }
    return rank;
}

Mtp4BasisFunction parse_basis_function(const JsonValue& value) {
    if (value.kind != JsonValue::Array)
        throw std::invalid_argument("MLIP-4 mtp_basis entry must be an integer array");
    Mtp4BasisFunction f;
    f.values.reserve(value.items.size());
    for (const JsonValue& item : value.items) {
        const double v = json_number(item);
        // Fractional values and values outside int32 are rejected before the cast.
        if (v != std::round(v) || v < -2147483648.0 || v > 2147483647.0)
            throw std::invalid_argument("MLIP-4 JSON value is not an integer");
        f.values.push_back(static_cast<std::int32_t>(v));
    }
    const double n = static_cast<double>(f.values.size());
    // d is recovered from n = d(d+1). For n = 6, sqrt(25) = 5 and (5 - 1) / 2 = 2, and 2*3 = 6
    // passes; n = 0 gives d = 0 and is rejected.
    const double root = std::round((std::sqrt(4 * n + 1) - 1) / 2);
    const std::int64_t d = fits_integer<std::int64_t>(root) ? static_cast<std::int64_t>(root) : 0;
    if (d <= 0 || d * (d + 1) != static_cast<std::int64_t>(f.values.size()))
        throw std::invalid_argument("MLIP-4 basis function has a nonsquare tensor matrix");
    for (const std::int32_t v : f.values)
        if (v < 0) throw std::invalid_argument("MLIP-4 basis function contains a negative index");
    f.moment_count = static_cast<std::int32_t>(d);
    // The compiler reads both triangles and gives every contraction an open
    // slot of each moment: the matrix must be symmetric and no moment may be
    // contracted more often than its rank.
    for (std::int64_t i = 0; i < d; ++i) {
        std::int64_t contracted = 0;
        for (std::int64_t j = 0; j < d; ++j) {
            if (j == i) continue;
            if (contraction_count(f, i, j) != contraction_count(f, j, i))
                throw std::invalid_argument(
                    "MLIP-4 basis function has an invalid contraction matrix");
            contracted += contraction_count(f, i, j);
        }
        if (contracted > contraction_count(f, i, i))
            throw std::invalid_argument("MLIP-4 basis function has an invalid contraction matrix");
    }
    return f;
}

namespace {

std::int32_t checked_radial_count(std::int64_t count) {
    // The caller forms index + 1 in int64, so an index of int32 max is rejected here instead of
    // wrapping.
    if (count > std::numeric_limits<std::int32_t>::max())
        throw std::invalid_argument("MLIP-4 basis function radial index is too large");
    return static_cast<std::int32_t>(count);
}

// Lexicographic comparison of the keys of two permutations (the radial
// indices are equal for every permutation visited).
int compare_matrix_keys(const Mtp4BasisFunction& f, const std::vector<std::int32_t>& p,
                        const std::vector<std::int32_t>& q) {
    const std::int64_t d = f.moment_count;
    for (std::int64_t j = 0; j < d; ++j)
        for (std::int64_t k = 0; k < d; ++k) {
            const std::int32_t a = contraction_count(f, p[j], p[k]);
            const std::int32_t b = contraction_count(f, q[j], q[k]);
            if (a != b) return a < b ? -1 : 1;
        }
    return 0;
}

// Visits, in lexicographic order, the permutations whose radial indices are
// ascending: only these can carry the least key.
struct CanonicalSearch {
    const Mtp4BasisFunction& f;
    std::vector<std::int32_t> sorted_mu;
    std::vector<std::int32_t> current;
    std::vector<std::int32_t> best;
    std::vector<char> used;
    bool have_best = false;

    // Each level picks, in ascending index order, an unused moment whose radial index equals the
    // k-th sorted one. The strict < keeps the first permutation among equal keys.
    void visit(std::size_t k) {
        const std::size_t d = static_cast<std::size_t>(f.moment_count);
        if (k == d) {
            if (!have_best || compare_matrix_keys(f, current, best) < 0) {
                best = current;
                have_best = true;
            }
            return;
        }
        for (std::size_t i = 0; i < d; ++i) {
            if (used[i] || f.values[i] != sorted_mu[k]) continue;
            used[i] = 1;
            current[k] = static_cast<std::int32_t>(i);
            visit(k + 1);
            used[i] = 0;
        }
    }
};

}  // namespace

std::vector<std::int32_t> canonicalize_basis_function(Mtp4BasisFunction& f,
                                                      Mtp4WorkBudget* budget) {
    const std::int64_t d = f.moment_count;
    CanonicalSearch search{f, {}, {}, {}, {}, false};
    // Needs values to hold at least d radial indices, as parse_basis_function guarantees.
    search.sorted_mu.assign(f.values.begin(), f.values.begin() + d);
    std::sort(search.sorted_mu.begin(), search.sorted_mu.end());
    if (budget) {
        // The number of permutations visited: the product of the factorials
        // of the groups of equal radial index, times the cost of one key.
        std::uint64_t visits = 1;
        std::int64_t run = 0;
        for (std::int64_t k = 0; k < d; ++k) {
            // For sorted radial indices {0, 0, 0, 1}, run becomes 1, 2, 3, 1, so visits = 3! = 6
            // and the charge is 6 * (4*4 + 1) = 102.
            run = (k > 0 && search.sorted_mu[k] == search.sorted_mu[k - 1]) ? run + 1 : 1;
            visits = saturating_mul(visits, static_cast<std::uint64_t>(run));
        }
        budget->spend(saturating_mul(visits, static_cast<std::uint64_t>(d * d + 1)));
    }
    search.current.assign(static_cast<std::size_t>(d), 0);
    search.used.assign(static_cast<std::size_t>(d), 0);
    search.visit(0);
    // B[k] is the old index of new moment k; the radial indices and both the rows and the columns
    // of the matrix are permuted by it.
    const std::vector<std::int32_t> B = search.best;
    Mtp4BasisFunction out;
    out.moment_count = f.moment_count;
    out.values.resize(f.values.size());
    for (std::int64_t k = 0; k < d; ++k) out.values[k] = f.values[B[k]];
    for (std::int64_t j = 0; j < d; ++j)
        for (std::int64_t k = 0; k < d; ++k)
            out.values[(j + 1) * d + k] = contraction_count(f, B[j], B[k]);
    f = std::move(out);
    return B;
}

Mtp4BasisSplit split_basis_function(const Mtp4BasisFunction& f,
                                    const std::vector<std::int32_t>& side,
                                    Mtp4WorkBudget* budget) {
    // side[i] (0 or 1) places moment i; order lists side-0 moments and then side-1 moments, each
    // by ascending index. For example, side {0, 1, 0} gives order {0, 2, 1} and a = 2.
    const std::int64_t d = f.moment_count;
    std::vector<std::int32_t> order;
    for (int h = 0; h < 2; ++h)
        for (std::int64_t i = 0; i < d; ++i)
            if (side[i] == h) order.push_back(static_cast<std::int32_t>(i));
    std::int64_t a = 0;
    for (std::int64_t i = 0; i < d; ++i) a += side[i] == 0;
    // Each half keeps its moments' full ranks on the diagonal but drops the contractions that
    // cross to the other half.
    auto half = [&](std::int64_t from, std::int64_t count) {
        Mtp4BasisFunction h;
        h.moment_count = static_cast<std::int32_t>(count);
        h.values.resize(static_cast<std::size_t>(count * (count + 1)));
        for (std::int64_t k = 0; k < count; ++k) h.values[k] = f.values[order[from + k]];
        for (std::int64_t j = 0; j < count; ++j)
            for (std::int64_t k = 0; k < count; ++k)
                h.values[(j + 1) * count + k] =
                    contraction_count(f, order[from + j], order[from + k]);
        return h;
    };
    Mtp4BasisSplit split;
    split.half0 = half(0, a);
    split.half1 = half(a, d - a);
    const std::vector<std::int32_t> B0 = canonicalize_basis_function(split.half0, budget);
    const std::vector<std::int32_t> B1 = canonicalize_basis_function(split.half1, budget);
    // Composes each half's canonical permutation with order, mapping every canonical position back
    // to a moment of f.
    split.moment_map.resize(static_cast<std::size_t>(d));
    for (std::int64_t k = 0; k < a; ++k) split.moment_map[k] = order[B0[k]];
    for (std::int64_t l = 0; l < d - a; ++l) split.moment_map[a + l] = order[a + B1[l]];
    return split;
}

Mtp4ContractionNode* build_contraction_tree(CompiledMtp4ModelImpl& model,
                                            const Mtp4BasisFunction& f) {
    // The lookup uses f exactly as passed, so a non-canonical f gets its own entry.
    const auto found = model.tree_memo.find(f);
    if (found != model.tree_memo.end()) return found->second.get();
    // The node is inserted before recursing; std::map keeps element addresses stable, so node
    // stays valid while the children add entries.
    Mtp4ContractionNode* node =
        model.tree_memo.emplace(f, std::make_unique<Mtp4ContractionNode>()).first->second.get();
    node->moment_count = f.moment_count;
    node->values = f.values;
    const std::int64_t d = f.moment_count;
    for (std::int64_t i = 0; i < d; ++i)
        model.radial_funcs_count = std::max(
            model.radial_funcs_count,
            checked_radial_count(static_cast<std::int64_t>(f.values[i]) + 1));
    // One moment is a leaf; it has no children, and its values are {radial index, rank}.
    if (d == 1) return node;

    // 2^(d-1) - 1 bipartitions, each canonicalising both halves.
    model.load_budget.spend(d >= 64 ? std::numeric_limits<std::uint64_t>::max()
                                    : (std::uint64_t{1} << (d - 1)));
    const std::int64_t rank = result_rank(f);
    // side[0] stays 0 while positions 1..d-1 count in binary from ...01 up to all ones, so both
    // halves are nonempty and each unordered bipartition is tried once. For d = 3 the sides are
    // {0,0,1}, {0,1,0} and {0,1,1}.
    std::vector<std::int32_t> side(static_cast<std::size_t>(d), 0);
    side[static_cast<std::size_t>(d - 1)] = 1;
    std::vector<std::int32_t> best_side;
    std::int64_t best_cost = 2147483647;
    int best_known = 0;
    for (;;) {
        std::int64_t cut = 0;
        for (std::int64_t i = 0; i < d; ++i)
            for (std::int64_t j = i + 1; j < d; ++j)
                if (side[i] != side[j]) cut += contraction_count(f, i, j);
        // Cost is the result rank plus the contractions cut by the split. Ties prefer the split
        // with more halves already in the memo, then the earliest one.
        const std::int64_t cost = rank + cut;
        const Mtp4BasisSplit split = split_basis_function(f, side, &model.load_budget);
        const int known = static_cast<int>(model.tree_memo.count(split.half0)) +
                          static_cast<int>(model.tree_memo.count(split.half1));
        if (best_side.empty() || cost < best_cost || (cost == best_cost && known > best_known)) {
            best_side = side;
            best_cost = cost;
            best_known = known;
        }
        std::int64_t k = d - 1;
        while (k > 0 && side[k] == 1) side[k--] = 0;
        if (k == 0) break;
        side[k] = 1;
    }
    // Splits are not kept during the search, so the chosen one is rebuilt here and charges the
    // budget again.
    Mtp4BasisSplit split = split_basis_function(f, best_side, &model.load_budget);
    node->side = best_side;
    node->moment_map = split.moment_map;
    node->children[0] = build_contraction_tree(model, split.half0);
    node->children[1] = build_contraction_tree(model, split.half1);
    return node;
}

}  // namespace korvane
