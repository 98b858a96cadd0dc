// MLIP-4 basis functions: parsing and its refusals, canonical form against
// the exhaustive search over all permutations, splits and contraction trees,
// and the refusal of bases too large to build.

#include <algorithm>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calculators/potential_models/mtp/mlip4/mlip4_basis.hpp"
#include "calculators/potential_models/mtp/mlip4/mlip4_loader.hpp"
#include "calculators/potential_models/mtp/mlip4/mlip4_model.hpp"
#include "mtp/mlip4/mlip4_json_text.hpp"

namespace {

using korvane::JsonReader;
using korvane::JsonValue;
using korvane::Mtp4BasisFunction;
using korvane::CompiledMtp4ModelImpl;

// Runs the text through the test JSON reader and then parse_basis_function, so errors from either
// stage reach the caller.
Mtp4BasisFunction parse(const std::string& text) {
    return korvane::parse_basis_function(korvane::testing::parse_json_text(text));
}

// Returns the message of an std::invalid_argument, or "no error" when parsing succeeds; any other
// exception type escapes and fails the calling test.
std::string parse_error(const std::string& text) {
    try {
        parse(text);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "no error";
}

// Builds a function without the parser or its checks, raising moment_count until moment_count *
// (moment_count + 1) covers values.size(): six values stop the loop at 2 because 2 * 3 = 6, and
// twelve values stop it at 3.
Mtp4BasisFunction make(std::vector<std::int32_t> values) {
    Mtp4BasisFunction f;
    f.values = std::move(values);
    while (static_cast<std::size_t>(f.moment_count) * (f.moment_count + 1) < f.values.size())
        ++f.moment_count;
    return f;
}

// A function of d moments is d radial indices followed by a d-by-d matrix with each moment's rank
// on the diagonal and contraction counts off it; "[2, 3.0]" is one moment of radial index 2 and
// rank 3, with 3.0 accepted as an integer.
TEST(Mlip4Basis, ParsesLeavesAndPairs) {
    const Mtp4BasisFunction scalar = parse("[0, 0]");
    EXPECT_EQ(scalar.moment_count, 1);
    EXPECT_EQ(korvane::result_rank(scalar), 0);
    const Mtp4BasisFunction leaf = parse("[2, 3.0]");
    EXPECT_EQ(leaf.values, (std::vector<std::int32_t>{2, 3}));
    EXPECT_EQ(korvane::result_rank(leaf), 3);
    // Two rank-1 moments sharing one contraction leave no free index, so the pair's result rank is
    // 0.
    const Mtp4BasisFunction pair = parse("[0, 1, 1, 1, 1, 1]");
    EXPECT_EQ(pair.moment_count, 2);
    EXPECT_EQ(korvane::contraction_count(pair, 0, 1), 1);
    EXPECT_EQ(korvane::result_rank(pair), 0);
}

TEST(Mlip4Basis, ParseErrors) {
    // The length must be d * (d + 1) with at least one moment, so zero entries and three entries
    // both fail.
    EXPECT_EQ(parse_error("[]"), "MLIP-4 basis function has a nonsquare tensor matrix");
    EXPECT_EQ(parse_error("[1, 2, 3]"), "MLIP-4 basis function has a nonsquare tensor matrix");
    EXPECT_EQ(parse_error("[0, -1]"), "MLIP-4 basis function contains a negative index");
    EXPECT_EQ(parse_error("[0, 0.5]"), "MLIP-4 JSON value is not an integer");
    // 3e9 is integral but outside 32-bit range, so it takes the integer message; a string fails
    // the earlier number check instead.
    EXPECT_EQ(parse_error("[0, 3e9]"), "MLIP-4 JSON value is not an integer");
    EXPECT_EQ(parse_error("[0, \"1\"]"), "MLIP-4 JSON value is not a finite number");
    EXPECT_EQ(parse_error("4"), "MLIP-4 mtp_basis entry must be an integer array");
    // Not symmetric; moment 0 (rank 1) contracted twice.
    EXPECT_EQ(parse_error("[0, 0, 2, 1, 0, 2]"),
              "MLIP-4 basis function has an invalid contraction matrix");
    // Symmetric this time, but moment 0 has rank 1 and two contractions with moment 1, so it is
    // refused too.
    EXPECT_EQ(parse_error("[0, 0, 1, 2, 2, 2]"),
              "MLIP-4 basis function has an invalid contraction matrix");
}

TEST(Mlip4Basis, Order) {
    // Fewer moments sort first whatever the values; at equal size entries compare in order, and
    // the third check shows the order is strict.
    EXPECT_TRUE(korvane::basis_function_less(make({5, 9}), make({0, 0, 1, 1, 1, 1})));
    EXPECT_TRUE(korvane::basis_function_less(make({0, 2}), make({1, 0})));
    EXPECT_FALSE(korvane::basis_function_less(make({1, 0}), make({1, 0})));
}

TEST(Mlip4Basis, CanonicalFormExample) {
    // Two uncontracted rank-2 moments of radial indices 1 and 0: the returned {1, 0} gives, for
    // each new position, the old moment placed there, and f is rewritten with radial index 0
    // first.
    Mtp4BasisFunction f = make({1, 0, 2, 0, 0, 2});
    EXPECT_EQ(korvane::canonicalize_basis_function(f), (std::vector<std::int32_t>{1, 0}));
    EXPECT_EQ(f.values, (std::vector<std::int32_t>{0, 1, 2, 0, 0, 2}));
}

// The literal definition: every permutation in next-permutation order, the
// first least key wins.
std::vector<std::int32_t> exhaustive_canonical(const Mtp4BasisFunction& f) {
    const int d = f.moment_count;
    // The key is the permuted radial indices followed by the whole permuted contraction matrix,
    // diagonal included, compared lexicographically.
    auto key = [&](const std::vector<std::int32_t>& p) {
        std::vector<std::int32_t> k;
        for (int i = 0; i < d; ++i) k.push_back(f.values[p[i]]);
        for (int i = 0; i < d; ++i)
            for (int j = 0; j < d; ++j) k.push_back(korvane::contraction_count(f, p[i], p[j]));
        return k;
    };
    std::vector<std::int32_t> p(d), best;
    std::iota(p.begin(), p.end(), 0);
    best = p;
    // The do-while compares the identity first, and next_permutation from sorted order visits all
    // d! orders, 720 at d = 6; strict < keeps the earliest of equal keys.
    do {
        if (key(p) < key(best)) best = p;
    } while (std::next_permutation(p.begin(), p.end()));
    return best;
}

// Random functions of one to six moments with radial indices 0 or 1, ranks 0 to 2 and symmetric
// single contractions; the small ranges leave many equal keys, so the first-least rule is tested
// and not only the least key.
TEST(Mlip4Basis, CanonicalFormMatchesExhaustiveSearch) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 300; ++trial) {
        const int d = 1 + trial % 6;
        Mtp4BasisFunction f;
        f.moment_count = d;
        f.values.assign(static_cast<std::size_t>(d * (d + 1)), 0);
        for (int i = 0; i < d; ++i) f.values[i] = static_cast<std::int32_t>(rng() % 2);
        for (int i = 0; i < d; ++i) {
            // Row i + 1 of the flat layout is moment i's matrix row; each upper entry is mirrored
            // so the matrix stays symmetric.
            f.values[(i + 1) * d + i] = static_cast<std::int32_t>(rng() % 3);
            for (int j = i + 1; j < d; ++j) {
                const std::int32_t c = static_cast<std::int32_t>(rng() % 2);
                f.values[(i + 1) * d + j] = f.values[(j + 1) * d + i] = c;
            }
        }
        const std::vector<std::int32_t> want = exhaustive_canonical(f);
        Mtp4BasisFunction g = f;
        EXPECT_EQ(korvane::canonicalize_basis_function(g), want);
        // g must also be f relabelled by the permutation: position j holds old moment want[j] in
        // radial index and in every contraction count.
        for (int j = 0; j < d; ++j) {
            EXPECT_EQ(g.values[j], f.values[want[j]]);
            for (int k = 0; k < d; ++k)
                EXPECT_EQ(korvane::contraction_count(g, j, k),
                          korvane::contraction_count(f, want[j], want[k]));
        }
    }
}

TEST(Mlip4Basis, SplitMapsCanonicalHalvesToMoments) {
    // Moments: (mu 1, rank 1), (mu 0, rank 1), (mu 0, rank 2); 0-2 and 1-2 contracted.
    const Mtp4BasisFunction f = make({1, 0, 0, 1, 0, 1, 0, 1, 1, 1, 1, 2});
    // Side {0, 1, 0} puts moments 0 and 2 in half0; the cut 1-2 contraction leaves both halves but
    // moment 2 keeps rank 2, so half0 is (radial 0, rank 2) then (radial 1, rank 1) with one
    // contraction, and half1 is (radial 0, rank 1).
    const korvane::Mtp4BasisSplit s = korvane::split_basis_function(f, {0, 1, 0});
    EXPECT_EQ(s.half0.values, (std::vector<std::int32_t>{0, 1, 2, 1, 1, 1}));
    EXPECT_EQ(s.half1.values, (std::vector<std::int32_t>{0, 1}));
    // moment_map gives the original moment behind each position of half0 followed by half1: 2 and
    // 0, then 1.
    EXPECT_EQ(s.moment_map, (std::vector<std::int32_t>{2, 0, 1}));
}

TEST(Mlip4Basis, ContractionTree) {
    CompiledMtp4ModelImpl model;
    const Mtp4BasisFunction pair = make({0, 1, 1, 1, 1, 1});
    korvane::Mtp4ContractionNode* node = korvane::build_contraction_tree(model, pair);
    EXPECT_EQ(node->side, (std::vector<std::int32_t>{0, 1}));
    EXPECT_EQ(node->children[0]->values, (std::vector<std::int32_t>{0, 1}));
    EXPECT_EQ(node->children[1]->values, (std::vector<std::int32_t>{1, 1}));
    EXPECT_EQ(korvane::build_contraction_tree(model, pair), node);  // memoised
    // Three memo entries, the pair and its two leaves; radial indices 0 and 1 give a count of 2.
    EXPECT_EQ(model.tree_memo.size(), 3u);
    EXPECT_EQ(model.radial_funcs_count, 2);

    // Three rank-1 moments, only 0 and 1 contracted: [0,0,1] cuts nothing
    // and is the first bipartition visited.
    const Mtp4BasisFunction three = make({0, 1, 3, 1, 1, 0, 1, 1, 0, 0, 0, 1});
    node = korvane::build_contraction_tree(model, three);
    EXPECT_EQ(node->side, (std::vector<std::int32_t>{0, 0, 1}));
    // The first child is the node already memoised for the pair, and radial index 3 in the new
    // leaf lifts the count to 4.
    EXPECT_EQ(node->children[0], model.tree_memo.at(pair).get());
    EXPECT_EQ(node->children[1]->values, (std::vector<std::int32_t>{3, 1}));
    EXPECT_EQ(model.radial_funcs_count, 4);
}

TEST(Mlip4Basis, TiesPreferBuiltHalves) {
    // Three rank-2 moments of radial indices 0, 1, 2 in a ring of single
    // contractions: every bipartition cuts two. With nothing built the first,
    // [0, 0, 1], wins; once the halves of [0, 1, 0] exist, that one does.
    const Mtp4BasisFunction ring = make({0, 1, 2, 2, 1, 1, 1, 2, 1, 1, 1, 2});
    CompiledMtp4ModelImpl fresh;
    EXPECT_EQ(korvane::build_contraction_tree(fresh, ring)->side,
              (std::vector<std::int32_t>{0, 0, 1}));
    CompiledMtp4ModelImpl primed;
    // The two halves of side [0, 1, 0]: moments 0 and 2 (radial 0 and 2, rank 2, one contraction
    // between them), then moment 1 alone (radial 1, rank 2).
    korvane::build_contraction_tree(primed, make({0, 2, 2, 1, 1, 2}));
    korvane::build_contraction_tree(primed, make({1, 2}));
    const korvane::Mtp4ContractionNode* node = korvane::build_contraction_tree(primed, ring);
    EXPECT_EQ(node->side, (std::vector<std::int32_t>{0, 1, 0}));
    EXPECT_EQ(node->moment_map, (std::vector<std::int32_t>{0, 2, 1}));
}

// Wraps the functions in a minimal document with one species, empty params and a one-function
// Chebyshev radial basis, returning the message of any std::exception the load throws.
std::string load_error(const std::string& basis_functions) {
    const std::string text =
        "{\"pair_descriptor_pot\": {\"species_order\": [1], \"params\": [], \"radial_basis\":"
        " [\"RadialBasisChebyshev\", {\"basis_size\": 1, \"mindist\": 0, \"maxdist\": 3}]},"
        " \"mtp_basis\": {\"is_orth\": false, \"basis_functions\": " + basis_functions + "}}";
    korvane::CompiledMtp4Model model;
    try {
        korvane::load_compiled_mtp4_model_text(model, text);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

TEST(Mlip4Basis, RefusesBasesTooLargeToBuild) {
    // One function of d moments, all radial index 0 and rank 0 with no contractions: d zeros then
    // d * d zeros, the last without a trailing comma.
    auto uncontracted = [](int d) {
        std::string s = "[[";
        for (int i = 0; i < d; ++i) s += "0, ";
        for (int i = 0; i < d * d; ++i) s += i + 1 == d * d ? "0" : "0, ";
        return s + "]]";
    };
    EXPECT_EQ(load_error(uncontracted(13)), "MLIP-4 basis is too large to load");
    EXPECT_EQ(load_error(uncontracted(70)), "MLIP-4 basis is too large to load");
    // A single leaf is refused for its rank of 40 alone, and radial index 2147483647, the largest
    // int32, has its own message.
    EXPECT_EQ(load_error("[[0, 40]]"), "MLIP-4 basis is too large to load");
    EXPECT_EQ(load_error("[[2147483647, 0]]"), "MLIP-4 basis function radial index is too large");
}

}  // namespace
