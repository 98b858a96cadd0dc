/*
 * Turns the contraction trees in the model's memo into a flat list of evaluation nodes and
 * evaluates those nodes. Leaves become basic moments (radial index plus x, y, z powers). Inner
 * tree nodes become product nodes whose terms sum child components over the contracted indices,
 * and every product node adds one Gram candidate for the optional dependence test.
 * compile_mtp4_model runs fixed stages that the indices depend on: basic nodes take positions
 * 0..B-1, product node B + n pairs with candidate n, and children are compiled before their
 * parents. evaluate_mtp4_node then computes any node on demand, using memo arrays supplied by the
 * caller.
 */
#include "calculators/potential_models/mtp/mlip4/mlip4_compiler.hpp"

#include <limits>
#include <stdexcept>

#include "calculators/potential_models/mtp/mlip4/mlip4_model.hpp"
#include "calculators/potential_models/mtp/mlip4/mlip4_orthogonality.hpp"

namespace korvane {

namespace {

// Node indices are int32: refuse a model that would need more.
constexpr std::uint64_t kMaxNodes = 1ULL << 30;

std::int32_t basic_position(const CompiledMtp4ModelImpl& model, const Mtp4Quadruple& q) {
    const auto it = model.basic_moment_index.find(q);
    // Throws std::out_of_range when no leaf registered the quadruple.
    if (it == model.basic_moment_index.end()) throw std::out_of_range("invalid map<K, T> key");
    return it->second;
}

void compile_leaf(CompiledMtp4ModelImpl& model, Mtp4ContractionNode& leaf) {
    // A leaf's 3^rank components are every tuple of rank axis digits (0 = x, 1 = y, 2 = z), last
    // digit fastest. Each tuple maps to the basic moment whose powers (a, b, c) count its digits.
    // For rank 2, tuples 01 and 10 both give (1, 1, 0) and share one basic moment.
    const std::int32_t mu = leaf.values[0];
    const std::int64_t rank = leaf.values[1];
    const std::uint64_t count = saturating_pow3(rank);
    // Charged before reserving, so a huge rank throws instead of allocating.
    model.load_budget.spend(saturating_mul(count, static_cast<std::uint64_t>(rank) + 1));
    leaf.components.reserve(static_cast<std::size_t>(count));
    // Positions of the (a, b) powers of this rank (c = rank - a - b), found
    // once each in the model's index.
    const std::size_t side = static_cast<std::size_t>(rank) + 1;
    std::vector<std::int32_t> known(side * side, -1);
    std::vector<std::int32_t> digits(static_cast<std::size_t>(rank), 0);  // slot 0 first
    std::int32_t abc[3] = {static_cast<std::int32_t>(rank), 0, 0};
    for (std::uint64_t k = 0; k < count; ++k) {
        std::int32_t& slot = known[static_cast<std::size_t>(abc[0]) * side + abc[1]];
        if (slot < 0) {
            const Mtp4Quadruple q{{mu, abc[0], abc[1], abc[2]}};
            const auto found = model.basic_moment_index.find(q);
            if (found != model.basic_moment_index.end()) {
                slot = found->second;
            } else {
                slot = static_cast<std::int32_t>(model.basic_moments.size());
                model.basic_moments.push_back(q);
                model.basic_moment_index.emplace(q, slot);
            }
        }
        leaf.components.push_back(slot);
        // Moving a digit from v to v+1 moves one count from abc[v] to abc[v+1]. A digit that wraps
        // to 0 returns its count to abc[0] and carries to the next digit on the left.
        for (std::int64_t s = rank - 1; s >= 0; --s) {  // next base-3 number
            std::int32_t& digit = digits[static_cast<std::size_t>(s)];
            --abc[digit];
            if (++digit < 3) {
                ++abc[digit];
                break;
            }
            digit = 0;
            ++abc[0];
        }
    }
}

void compile_inner(CompiledMtp4ModelImpl& model, Mtp4ContractionNode& node) {
    Mtp4BasisFunction f{node.moment_count, node.values};
    const std::int64_t d = f.moment_count;
    const Mtp4ContractionNode& C0 = *node.children[0];
    const Mtp4ContractionNode& C1 = *node.children[1];
    const std::int64_t a0 = C0.moment_count, a1 = C1.moment_count;
    const std::int64_t r = result_rank(f);
    const std::int64_t r0 = result_rank({C0.moment_count, C0.values});
    const std::int64_t r1 = result_rank({C1.moment_count, C1.values});
    // Every cross contraction removes one slot from each half, so r = r0 + r1 - 2 Ct. Each of the
    // 3^r outputs then sums over 3^Ct assignments of the contracted axes.
    const std::int64_t Ct = (r0 + r1 - r) / 2;

    const std::uint64_t outputs = saturating_pow3(r);
    const std::uint64_t terms = saturating_mul(outputs, saturating_pow3(Ct));
    model.load_budget.spend(saturating_mul(terms, static_cast<std::uint64_t>(r0 + r1) + 1));
    if (model.nodes.size() + outputs > kMaxNodes)
        throw std::invalid_argument("MLIP-4 basis is too large to load");

    // Open labels per moment (free slots not contracted inside its own half).
    std::vector<std::vector<std::int64_t>> open(static_cast<std::size_t>(d));
    std::vector<std::vector<std::int64_t>> contractions(static_cast<std::size_t>(d));
    std::int64_t counter = 0;
    // Each moment first gets labels for its slots that stay open inside its own half, numbered
    // consecutively in f's moment order.
    for (std::int64_t k = 0; k < d; ++k) {
        std::int64_t free = contraction_count(f, k, k);
        for (std::int64_t l = 0; l < d; ++l)
            if (l != k && node.side[l] == node.side[k]) free -= contraction_count(f, k, l);
        for (std::int64_t s = 0; s < free; ++s) open[k].push_back(counter++);
    }
    const std::int64_t F = counter;
    // Each cross contraction takes the last open label of both moments and replaces them with one
    // shared contraction label numbered from F upward.
    for (std::int64_t p = 0; p < a0; ++p)
        for (std::int64_t q = 0; q < a1; ++q) {
            const std::int64_t i = node.moment_map[p], j = node.moment_map[a0 + q];
            for (std::int32_t rep = 0; rep < contraction_count(f, i, j); ++rep) {
                open[i].pop_back();
                open[j].pop_back();
                contractions[i].push_back(counter);
                contractions[j].push_back(counter);
                ++counter;
            }
        }
    // Result slot of every open label, and the child slot of every result slot
    // and of every contraction in each child.
    std::vector<std::int64_t> result_child(static_cast<std::size_t>(r));
    std::vector<std::int64_t> result_child_slot(static_cast<std::size_t>(r));
    std::vector<std::int64_t> contraction_slot0(static_cast<std::size_t>(Ct));
    std::vector<std::int64_t> contraction_slot1(static_cast<std::size_t>(Ct));
    std::vector<std::int64_t> slot_of_label(static_cast<std::size_t>(counter), -1);
    std::int64_t next_slot = 0;
    // Result slots are numbered in f's moment order, so the output tensor follows f's moment
    // order.
    for (std::int64_t k = 0; k < d; ++k)
        for (const std::int64_t label : open[k]) slot_of_label[label] = next_slot++;
    // Child slots are numbered by walking the child's canonical moments through moment_map, giving
    // each moment its result slots first and then its contraction slots.
    for (int h = 0; h < 2; ++h) {
        std::int64_t child_slot = 0;
        const std::int64_t count = h == 0 ? a0 : a1;
        for (std::int64_t p = 0; p < count; ++p) {
            const std::int64_t k = node.moment_map[h == 0 ? p : a0 + p];
            for (const std::int64_t label : open[k]) {
                result_child[slot_of_label[label]] = h;
                result_child_slot[slot_of_label[label]] = child_slot++;
            }
            for (const std::int64_t label : contractions[k])
                (h == 0 ? contraction_slot0 : contraction_slot1)[label - F] = child_slot++;
        }
    }
    // Weights of the child slots in the children's component numbers.
    auto weights = [](std::int64_t rank) {
        // Base-3 place values with the last slot weighted 1, so rank 3 gives {9, 3, 1}; this
        // matches the last-digit-fastest component order of the leaves and of this loop.
        std::vector<std::int64_t> w(static_cast<std::size_t>(rank));
        std::int64_t v = 1;
        for (std::int64_t s = rank - 1; s >= 0; --s) {
            w[s] = v;
            v *= 3;
        }
        return w;
    };
    const std::vector<std::int64_t> w0 = weights(r0), w1 = weights(r1);
    const std::uint64_t assignments = saturating_pow3(Ct);
    std::vector<std::int32_t> result_coords(static_cast<std::size_t>(r), 0);
    std::vector<std::int32_t> contraction_coords(static_cast<std::size_t>(Ct), 0);
    for (std::uint64_t i = 0; i < outputs; ++i) {
        // base0 and base1 are the children's component offsets contributed by the result slots
        // alone; contractions are added per term below.
        std::int64_t base0 = 0, base1 = 0;
        for (std::int64_t s = 0; s < r; ++s)
            (result_child[s] == 0 ? base0 : base1) +=
                result_coords[s] * (result_child[s] == 0 ? w0 : w1)[result_child_slot[s]];
        Mtp4Node out;
        out.node_kind = Mtp4Node::Product;
        out.product_terms.reserve(static_cast<std::size_t>(assignments));
        std::fill(contraction_coords.begin(), contraction_coords.end(), 0);
        for (std::uint64_t j = 0; j < assignments; ++j) {
            std::int64_t i0 = base0, i1 = base1;
            for (std::int64_t c = 0; c < Ct; ++c) {
                // The same coordinate goes on the contracted slot of both children, which sums the
                // product over that shared index.
                i0 += contraction_coords[c] * w0[contraction_slot0[c]];
                i1 += contraction_coords[c] * w1[contraction_slot1[c]];
            }
            out.product_terms.push_back({C0.components[static_cast<std::size_t>(i0)],
                                         C1.components[static_cast<std::size_t>(i1)], 1});
            for (std::int64_t c = Ct - 1; c >= 0; --c) {
                if (++contraction_coords[c] < 3) break;
                contraction_coords[c] = 0;
            }
        }
        node.components.push_back(static_cast<std::int32_t>(model.nodes.size()));
        model.nodes.push_back(std::move(out));
        // One candidate per product node, in node order, so candidate n belongs to node B + n.
        model.gram_candidates.push_back({f, result_coords});
        for (std::int64_t s = r - 1; s >= 0; --s) {
            if (++result_coords[s] < 3) break;
            result_coords[s] = 0;
        }
    }
}

}  // namespace

void compile_mtp4_model(CompiledMtp4ModelImpl& model) {
    // 1. Basic moments from the leaves (single-moment keys come first).
    for (auto& entry : model.tree_memo)
        if (entry.second->moment_count == 1) compile_leaf(model, *entry.second);
    // 2. One node per basic moment; z^2 = 1 - x^2 - y^2 for z powers of 2 and more.
    const std::size_t B = model.basic_moments.size();
    model.nodes.assign(B, Mtp4Node());
    for (std::size_t i = 0; i < B; ++i) {
        const auto [mu, a, b, c] = model.basic_moments[i];
        Mtp4Node& node = model.nodes[i];
        if (c >= 2) {
            node.node_kind = Mtp4Node::Linear;
            // The three quadruples must already be registered, or basic_position throws; a
            // referenced moment whose z power is still 2 or more is itself a Linear node.
            node.linear_terms = {{basic_position(model, {{mu, a, b, c - 2}}), 1.0},
                                 {basic_position(model, {{mu, a + 2, b, c - 2}}), -1.0},
                                 {basic_position(model, {{mu, a, b + 2, c - 2}}), -1.0}};
        } else {
            node.node_kind = Mtp4Node::Basic;
            node.basic_index = static_cast<std::int32_t>(i);
        }
    }
    // 3. Product nodes, children before parents.
    for (auto& entry : model.tree_memo)
        if (entry.second->moment_count >= 2) compile_inner(model, *entry.second);
    // 4. Dependence.
    model.dependent.assign(model.gram_candidates.size(), false);
    // Without is_orth every flag stays false and no product node is dropped.
    if (model.is_orth && !model.gram_candidates.empty())
        model.dependent = find_dependent_candidates(model.gram_candidates, &model.load_budget);
    // 5. Outputs: scalar basis functions whose product node is independent.
    for (const Mtp4BasisFunction& f : model.basis_functions) {
        // at throws std::out_of_range when f was never put in the memo.
        const Mtp4ContractionNode& node = *model.tree_memo.at(f);
        // Only scalar (rank 0) functions give outputs, and their single component is the output
        // node.
        if (result_rank(f) != 0) continue;
        const std::int32_t x = node.components[0];
        // Nodes below B are basic moments with no Gram candidate and are always kept; other nodes
        // use flag x - B.
        if (static_cast<std::size_t>(x) < B || !model.dependent[static_cast<std::size_t>(x) - B])
            model.outputs.push_back(x);
    }
}

double evaluate_mtp4_node(const CompiledMtp4ModelImpl& model, std::int32_t i, const double* basic,
                          double* cache, unsigned char* done) {
    // cache and done must cover every node, done must start at zero, and basic holds the basic
    // moment values by index; each node is then computed at most once.
    if (done[i]) return cache[i];
    const Mtp4Node& node = model.nodes[static_cast<std::size_t>(i)];
    double value = 0.0;
    if (node.node_kind == Mtp4Node::Basic) {
        value = basic[node.basic_index];
    } else if (node.node_kind == Mtp4Node::Linear) {
        for (const Mtp4LinearTerm& t : node.linear_terms)
            value = value + (evaluate_mtp4_node(model, t.node, basic, cache, done) * t.coefficient);
    } else {
        // Right is evaluated before left and each term is grouped as (coefficient * left) * right;
        // this fixed order fixes the rounding of the sum.
        for (const Mtp4ProductTerm& t : node.product_terms) {
            const double right = evaluate_mtp4_node(model, t.right, basic, cache, done);
            const double left = evaluate_mtp4_node(model, t.left, basic, cache, done);
            value = value + ((static_cast<double>(t.coefficient) * left) * right);
        }
    }
    done[i] = 1;
    cache[i] = value;
    return value;
}

}  // namespace korvane
