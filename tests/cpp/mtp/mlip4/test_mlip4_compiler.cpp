// MLIP-4 compiler: basic moments and z^2 reductions, product nodes of
// contractions, outputs with and without the dependence test, node
// evaluation against direct contractions, and the loader's document checks.

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calculators/potential_models/mtp/mlip4/mlip4_loader.hpp"
#include "calculators/potential_models/mtp/mlip4/mlip4_model.hpp"

namespace {

using korvane::Mtp4Node;
using korvane::Mtp4Quadruple;
using korvane::CompiledMtp4Model;
using korvane::CompiledMtp4ModelImpl;

// Builds a document with species [1], the given params and a Chebyshev radial basis of size 1;
// extra is spliced into pair_descriptor_pot right after radial_basis.
std::string document(const std::string& basis_functions, bool is_orth = false,
                     const std::string& params = "[]", const std::string& extra = "") {
    return "{\"pair_descriptor_pot\": {\"species_order\": [1], \"params\": " + params +
           ", \"radial_basis\": [\"RadialBasisChebyshev\", {\"basis_size\": 1, \"mindist\": 0,"
           " \"maxdist\": 3}]" + extra + "}, \"mtp_basis\": {\"is_orth\": " +
           (is_orth ? "true" : "false") + ", \"basis_functions\": " + basis_functions + "}}";
}

std::vector<double> zeros(std::size_t n) { return std::vector<double>(n, 0.0); }

// Returns n comma-separated 0.5 entries, "[0.5, 0.5, 0.5]" for n = 3, so a test can supply params
// of a chosen length.
std::string params_of(std::size_t n) {
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i) s += i ? ", 0.5" : "0.5";
    return s + "]";
}

// Returns the implementation the loader filled inside model by reference, so the caller reads it
// only while model lives.
const CompiledMtp4ModelImpl& load(CompiledMtp4Model& model, const std::string& text) {
    korvane::load_compiled_mtp4_model_text(model, text);
    return *model.impl;
}

// Prefixes out_of_range messages so a test can tell them from invalid_argument ones; any other
// exception type escapes.
std::string load_error(const std::string& text) {
    CompiledMtp4Model model;
    try {
        korvane::load_compiled_mtp4_model_text(model, text);
    } catch (const std::out_of_range& e) {
        return std::string("out_of_range: ") + e.what();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "no error";
}

// Moments are {radial index, x power, y power, z power}: the rank-0 one and the six of rank 2.
// Node 6, z^2, is built as the linear node M - x^2 - y^2 from nodes 0, 1 and 4, which holds
// because each neighbour direction is a unit vector; only the scalar [0, 0] yields an output, node
// 0.
TEST(Mlip4Compiler, BasicMomentsAndReduction) {
    CompiledMtp4Model model;
    const CompiledMtp4ModelImpl& m = load(model, document("[[0, 2], [0, 0]]", false, params_of(10)));
    const std::vector<Mtp4Quadruple> want = {{0, 0, 0, 0}, {0, 2, 0, 0}, {0, 1, 1, 0}, {0, 1, 0, 1},
                                             {0, 0, 2, 0}, {0, 0, 1, 1}, {0, 0, 0, 2}};
    EXPECT_EQ(m.basic_moments, want);
    ASSERT_EQ(m.nodes.size(), 7u);
    EXPECT_EQ(m.nodes[6].node_kind, Mtp4Node::Linear);
    ASSERT_EQ(m.nodes[6].linear_terms.size(), 3u);
    EXPECT_EQ(m.nodes[6].linear_terms[0].node, 0);
    EXPECT_EQ(m.nodes[6].linear_terms[0].coefficient, 1.0);
    EXPECT_EQ(m.nodes[6].linear_terms[1].node, 1);
    EXPECT_EQ(m.nodes[6].linear_terms[1].coefficient, -1.0);
    EXPECT_EQ(m.nodes[6].linear_terms[2].node, 4);
    EXPECT_EQ(m.nodes[6].linear_terms[2].coefficient, -1.0);
    EXPECT_EQ(m.nodes[3].node_kind, Mtp4Node::Basic);
    EXPECT_EQ(m.nodes[3].basic_index, 3);
    EXPECT_EQ(m.outputs, (std::vector<std::int32_t>{0}));
    EXPECT_EQ(m.radial_funcs_count, 1);
}

TEST(Mlip4Compiler, MissingReducedMoment) {
    // Without the scalar [0, 0] the rank-0 moment that the z^2 reduction refers to is absent, and
    // its lookup surfaces as std::out_of_range.
    EXPECT_EQ(load_error(document("[[0, 2]]", false, params_of(10))),
              "out_of_range: invalid map<K, T> key");
}

TEST(Mlip4Compiler, DotProductNode) {
    CompiledMtp4Model model;
    // Two contracted rank-1 moments of radial index 0 need only the x, y and z moments, and their
    // dot product becomes one product node with a term (c, c) of coefficient 1 for each axis.
    const CompiledMtp4ModelImpl& m = load(model, document("[[0, 0, 1, 1, 1, 1]]", false, params_of(3)));
    ASSERT_EQ(m.basic_moments.size(), 3u);
    ASSERT_EQ(m.nodes.size(), 4u);
    const Mtp4Node& dot = m.nodes[3];
    EXPECT_EQ(dot.node_kind, Mtp4Node::Product);
    ASSERT_EQ(dot.product_terms.size(), 3u);
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(dot.product_terms[c].left, c);
        EXPECT_EQ(dot.product_terms[c].right, c);
        EXPECT_EQ(dot.product_terms[c].coefficient, 1);
    }
    EXPECT_EQ(m.outputs, (std::vector<std::int32_t>{3}));
    ASSERT_EQ(m.gram_candidates.size(), 1u);
    EXPECT_TRUE(m.gram_candidates[0].coordinates.empty());
}

// Random unit vectors and weights for two radial functions: the basic moments
// are sum_n f_mu(n) x^a y^b z^c, which the nodes combine into contractions.
struct Neighbours {
    // Unit direction of each neighbour.
    std::vector<std::array<double, 3>> u;
    // Values of radial functions 0 and 1 at each neighbour, indexed by a moment's radial index.
    std::vector<std::array<double, 2>> f;
};

// Normalising three Gaussian components gives a direction with no preferred axis; the weights are
// Gaussian and may be negative, and the seed fixes them all.
Neighbours random_neighbours(int n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> g;
    Neighbours out;
    for (int k = 0; k < n; ++k) {
        std::array<double, 3> v{g(rng), g(rng), g(rng)};
        const double r = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        out.u.push_back({v[0] / r, v[1] / r, v[2] / r});
        out.f.push_back({g(rng), g(rng)});
    }
    return out;
}

// Fills the first basic_moments.size() slots with sums over neighbours of weight times x^a y^b
// z^c, so the inputs come from no compiled code; cache and done start zeroed and are shared by
// every output evaluated in this call.
std::vector<double> outputs_of(const CompiledMtp4ModelImpl& m, const Neighbours& nb) {
    std::vector<double> basic = zeros(m.nodes.size()), cache = zeros(m.nodes.size());
    std::vector<unsigned char> done(m.nodes.size(), 0);
    for (std::size_t k = 0; k < m.basic_moments.size(); ++k) {
        const Mtp4Quadruple& q = m.basic_moments[k];
        for (std::size_t n = 0; n < nb.u.size(); ++n)
            basic[k] += nb.f[n][q[0]] * std::pow(nb.u[n][0], q[1]) * std::pow(nb.u[n][1], q[2]) *
                        std::pow(nb.u[n][2], q[3]);
    }
    std::vector<double> out;
    for (const std::int32_t o : m.outputs)
        out.push_back(korvane::evaluate_mtp4_node(m, o, basic.data(), cache.data(), done.data()));
    return out;
}

TEST(Mlip4Compiler, NodesEvaluateContractions) {
    // Scalars: M0; |M1_0|^2; M1_0 . M1_1; tr(M2_0 M2_1); M1_0 . M2_0 . M1_1;
    // the triple product tr(M2_0 M2_0 M2_1).
    const std::string basis =
        "[[0, 0], [1, 0], [0, 2], [1, 2], [0, 0, 1, 1, 1, 1], [0, 1, 1, 1, 1, 1],"
        " [0, 1, 2, 2, 2, 2], [0, 0, 1, 1, 1, 0, 1, 2, 1, 0, 1, 1],"
        " [0, 0, 1, 2, 1, 1, 1, 2, 1, 1, 1, 2]]";
    CompiledMtp4Model model;
    const CompiledMtp4ModelImpl& m = load(model, document(basis, false, params_of(20)));
    EXPECT_EQ(m.radial_funcs_count, 2);
    const Neighbours nb = random_neighbours(5, 11);
    double M0 = 0, M0b = 0;
    double v0[3] = {0, 0, 0}, v1[3] = {0, 0, 0}, A[3][3] = {}, Bm[3][3] = {};
    // Reference values built directly: M0 and M0b are the rank-0 sums, v0 and v1 the rank-1
    // vectors, A and Bm the rank-2 matrices for radial indices 0 and 1.
    for (std::size_t n = 0; n < nb.u.size(); ++n) {
        M0 += nb.f[n][0];
        M0b += nb.f[n][1];
        for (int i = 0; i < 3; ++i) {
            v0[i] += nb.f[n][0] * nb.u[n][i];
            v1[i] += nb.f[n][1] * nb.u[n][i];
            for (int j = 0; j < 3; ++j) {
                A[i][j] += nb.f[n][0] * nb.u[n][i] * nb.u[n][j];
                Bm[i][j] += nb.f[n][1] * nb.u[n][i] * nb.u[n][j];
            }
        }
    }
    double dot00 = 0, dot01 = 0, trAB = 0, vAv = 0, trAAB = 0;
    for (int i = 0; i < 3; ++i) {
        dot00 += v0[i] * v0[i];
        dot01 += v0[i] * v1[i];
        for (int j = 0; j < 3; ++j) {
            trAB += A[i][j] * Bm[i][j];
            vAv += v0[i] * A[i][j] * v1[j];
            for (int k = 0; k < 3; ++k) trAAB += A[i][j] * A[j][k] * Bm[k][i];
        }
    }
    // Sorted order of the scalars: [0,0], [1,0], then the pairs, then triples.
    const std::vector<double> want = {M0, M0b, dot00, dot01, trAB, vAv, trAAB};
    const std::vector<double> got = outputs_of(m, nb);
    ASSERT_EQ(got.size(), want.size());
    // The streamed k names the failing output.
    for (std::size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(got[k], want[k], 1e-12) << k;
}

TEST(Mlip4Compiler, OrthogonalityDropsRepeats) {
    // The same contraction written with its moments in both orders.
    const std::string basis = "[[0, 0], [1, 0], [0, 1, 1, 1, 1, 1], [1, 0, 1, 1, 1, 1]]";
    CompiledMtp4Model plain, orth;
    const CompiledMtp4ModelImpl& a = load(plain, document(basis, false, params_of(20)));
    const CompiledMtp4ModelImpl& b = load(orth, document(basis, true, params_of(20)));
    EXPECT_EQ(a.outputs.size(), 4u);
    for (const bool bit : a.dependent) EXPECT_FALSE(bit);
    // With is_orth the repeat is flagged dependent and dropped, leaving three of the four outputs;
    // without it all four stay and nothing is flagged.
    ASSERT_EQ(b.outputs.size(), 3u);
    EXPECT_EQ(b.dependent, (std::vector<bool>{false, true}));
    // Repeats in the file give one output.
    CompiledMtp4Model twice;
    EXPECT_EQ(load(twice, document("[[0, 0], [0, 0]]", true, params_of(3))).outputs.size(), 1u);
}

TEST(Mlip4Loader, DocumentShapes) {
    const std::string body = document("[[0, 0]]", false, params_of(3));
    CompiledMtp4Model model;
    // The [class, object] form is accepted when it has exactly two entries and the first is a
    // string; the refusals below cover a number class, one entry, three entries and a bare string.
    EXPECT_EQ(load(model, "[\"PairDescriptorPot\", " + body + "]").outputs.size(), 1u);
    const char* shape = "MLIP-4 potential JSON must be an object or [class, object]";
    EXPECT_EQ(load_error("[1, " + body + "]"), shape);
    EXPECT_EQ(load_error("[" + body + "]"), shape);
    EXPECT_EQ(load_error("[\"a\", " + body + ", 3]"), shape);
    EXPECT_EQ(load_error("\"x\""), shape);
    EXPECT_EQ(load_error("{\"mtp_basis\": {}}"), "MLIP-4 JSON is missing key 'pair_descriptor_pot'");
    EXPECT_EQ(load_error("{\"pair_descriptor_pot\": {}}"), "MLIP-4 JSON is missing key 'mtp_basis'");
    // PairDescriptorPot wins over pair_descriptor_pot.
    const std::string both =
        "{\"PairDescriptorPot\": {\"species_order\": [1, 8.0], \"params\": [1, 2, 3, 4, 5, 6, 7],"
        " \"hypers\": [0.5, 9], \"radial_basis\": [\"RadialBasisChebyshev\", {\"basis_size\": 1,"
        " \"mindist\": 0, \"maxdist\": 3}]}, \"pair_descriptor_pot\": 5,"
        " \"mtp_basis\": {\"is_orth\": false, \"basis_functions\": [[0, 0]]}}";
    // When both keys exist PairDescriptorPot is read and pair_descriptor_pot, here just 5, is not
    // refused; 8.0 is accepted as species 8 and the first hypers entry gives radial_scale 0.5.
    const CompiledMtp4ModelImpl& m = load(model, both);
    EXPECT_EQ(m.species_order, (std::vector<std::int32_t>{1, 8}));
    EXPECT_EQ(m.radial_scale, 0.5);
}

// One document and the exact message load_error must return for it, "no error" when it loads.
struct LoaderCase {
    std::string text;
    std::string message;
};

class Mlip4LoaderErrors : public ::testing::TestWithParam<LoaderCase> {};

TEST_P(Mlip4LoaderErrors, Refuses) { EXPECT_EQ(load_error(GetParam().text), GetParam().message); }

// Splices members verbatim into pair_descriptor_pot so a case can omit or malform any of them;
// basis and orth are raw JSON text.
std::string pot(const std::string& members, const std::string& basis = "[[0, 0]]",
                const std::string& orth = "false") {
    return "{\"pair_descriptor_pot\": {" + members + "}, \"mtp_basis\": {\"is_orth\": " + orth +
           ", \"basis_functions\": " + basis + "}}";
}

// Two Chebyshev functions, which the params counts in the cases below depend on.
const std::string kRadial =
    "\"radial_basis\": [\"RadialBasisChebyshev\", {\"basis_size\": 2, \"mindist\": 0, \"maxdist\": 3}]";

// Numeric fields refuse fractions, values beyond 32 bits, strings and null with the accessors'
// messages; radial_basis must be a two-entry array led by a string and is_orth a JSON boolean;
// with an empty basis a species_order object and numeric params still load, while two species with
// one params entry are refused as short.
INSTANTIATE_TEST_SUITE_P(
    Cases, Mlip4LoaderErrors,
    ::testing::Values(
        LoaderCase{pot("\"species_order\": [8.5], \"params\": [], " + kRadial),
                   "MLIP-4 JSON value is not an integer"},
        LoaderCase{pot("\"species_order\": [3e9], \"params\": [], " + kRadial),
                   "MLIP-4 JSON value is not an integer"},
        LoaderCase{pot("\"species_order\": [\"H\"], \"params\": [], " + kRadial),
                   "MLIP-4 JSON value is not a finite number"},
        LoaderCase{pot("\"species_order\": [1], \"params\": [1, null], " + kRadial),
                   "MLIP-4 JSON value is not a finite number"},
        LoaderCase{pot("\"species_order\": [1], \"params\": [], \"hypers\": [\"a\"], " + kRadial),
                   "MLIP-4 JSON value is not a finite number"},
        LoaderCase{pot("\"species_order\": [1], \"params\": [], \"radial_basis\": {}"),
                   "invalid MLIP-4 radial_basis JSON"},
        LoaderCase{pot("\"species_order\": [1], \"params\": [], \"radial_basis\": [1, {}, 2]"),
                   "invalid MLIP-4 radial_basis JSON"},
        LoaderCase{pot("\"species_order\": [1], \"params\": [], \"radial_basis\": [5, {}]"),
                   "MLIP-4 JSON value is not a string"},
        LoaderCase{pot("\"species_order\": [1], \"params\": [1, 2, 3], " + kRadial, "[[0, 0]]", "1"),
                   "MLIP-4 JSON value is not a boolean"},
        // 1 output + 1 species + 2 x 1 x 1 coefficients = 4 entries.
        LoaderCase{pot("\"species_order\": [1], \"params\": [1, 2, 3], " + kRadial),
                   "MLIP-4 MTP params is shorter than the parsed descriptor basis"},
        LoaderCase{pot("\"species_order\": [1], \"params\": [1, 2, 3, 4], " + kRadial), "no error"},
        LoaderCase{pot("\"species_order\": {}, \"params\": 7, " + kRadial, "[]"), "no error"},
        LoaderCase{pot("\"species_order\": [1, 2], \"params\": [1], " + kRadial, "[]"),
                   "MLIP-4 MTP params is shorter than the parsed descriptor basis"}));

}  // namespace
