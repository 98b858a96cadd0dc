/*
 * Decides which Gram candidates are linearly dependent by computing their exact inner products
 * under a Gaussian model of the moment components. moment_polynomial brings each monomial on the
 * sphere down to a z power of at most 1. gaussian_expectation averages a product of such
 * polynomials that share one radial index by pairing factors. contract_and_average first expands
 * contractions into sums over coordinates, then multiplies the block averages. basis_inner_product
 * joins two candidates into one contraction function, and find_dependent_candidates factorises
 * their Gram matrix as L D L^T, sharing one polynomial memo across all the products.
 */
#include "calculators/potential_models/mtp/mlip4/mlip4_orthogonality.hpp"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <numeric>
#include <tuple>

namespace korvane {

// Each step lowers c by 2. It adds the (a, b, c-2) polynomial and subtracts those of (a+2, b, c-2)
// and (a, b+2, c-2); for example (0, 0, 2) becomes {(0,0,0): 1, (2,0,0): -1, (0,2,0): -1}. The
// result is stored after the recursion, so a repeated triple is expanded only once. Keys whose
// coefficients cancel stay in the map with a value of zero.
Mtp4MomentPolynomial moment_polynomial(const Mtp4Triple& abc, Mtp4PolynomialMemo& memo) {
    const auto found = memo.find(abc);
    if (found != memo.end()) return found->second;
    Mtp4MomentPolynomial out;
    const auto [a, b, c] = abc;
    if (c >= 2) {
        for (const auto& [key, coef] : moment_polynomial({a, b, c - 2}, memo))
            out[key] = out[key] + coef;
        for (const auto& [key, coef] : moment_polynomial({a + 2, b, c - 2}, memo))
            out[key] = out[key] + (-coef);
        for (const auto& [key, coef] : moment_polynomial({a, b + 2, c - 2}, memo))
            out[key] = out[key] + (-coef);
    } else {
        out[abc] = Mtp4Quad(1.0);
    }
    memo[abc] = out;
    return out;
}

Mtp4Quad gaussian_expectation(const std::vector<Mtp4Triple>& exponents, Mtp4WorkBudget* budget,
                              Mtp4PolynomialMemo* shared) {
    // Each moment polynomial is a linear form in independent standard normal
    // variables (one per key), so the expectation of their product is the sum
    // over perfect matchings of the products of pairwise covariances
    // (Isserlis). Coefficients, covariances and every partial sum are
    // integers, which quad-double sums hold exactly in any order: this gives
    // the same number as expanding the product term choice by term choice.
    Mtp4PolynomialMemo local;
    Mtp4PolynomialMemo& memo = shared ? *shared : local;
    const std::size_t m = exponents.size();
    // An odd number of zero-mean normal factors averages to zero, and an empty product is 1, so
    // neither case builds covariances. Above 40 factors the load is refused before any work.
    if (m % 2) return Mtp4Quad();
    if (m == 0) return Mtp4Quad(1.0);
    if (m > 40) throw std::invalid_argument("MLIP-4 basis is too large to load");
    std::vector<Mtp4MomentPolynomial> polys;
    for (const Mtp4Triple& e : exponents) polys.push_back(moment_polynomial(e, memo));
    std::vector<Mtp4Quad> cov(m * m);
    // Only the upper triangle i < j is filled and read. The covariance of two linear forms in
    // independent standard normals is the dot product of their coefficients over shared keys; for
    // example (1,0,0) with itself gives 1.
    for (std::size_t i = 0; i < m; ++i)
        for (std::size_t j = i + 1; j < m; ++j) {
            Mtp4Quad c;
            for (const auto& [key, coef] : polys[i]) {
                const auto other = polys[j].find(key);
                if (other != polys[j].end()) c = c + coef * other->second;
            }
            cov[i * m + j] = c;
        }
    if (budget) budget->spend(m * m);
    // E(S) = sum over b in S, b > a = min S, of cov(a, b) E(S \ {a, b}),
    // remembered by the set of moments left.
    std::map<std::uint64_t, Mtp4Quad> seen;
    // The lowest moment a left in the set is paired with each later b, and the rest is averaged
    // recursively. For four moments this gives cov01 cov23 + cov02 cov13 + cov03 cov12. A set
    // reached through different pairings is computed once through `seen`.
    const std::function<Mtp4Quad(std::uint64_t)> expect = [&](std::uint64_t set) -> Mtp4Quad {
        if (set == 0) return Mtp4Quad(1.0);
        const auto found = seen.find(set);
        if (found != seen.end()) return found->second;
        const std::size_t a = static_cast<std::size_t>(__builtin_ctzll(set));
        if (budget) budget->spend(m);
        Mtp4Quad sum;
        for (std::size_t b = a + 1; b < m; ++b) {
            // A pair with zero covariance contributes nothing, so its subtree is never visited.
            if (!(set >> b & 1) || cov[a * m + b].c[0] == 0.0) continue;
            sum = sum + cov[a * m + b] * expect(set & ~(std::uint64_t{1} << a) &
                                                ~(std::uint64_t{1} << b));
        }
        seen.emplace(set, sum);
        return sum;
    };
    return expect((m == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << m) - 1));
}

Mtp4Quad contract_and_average(Mtp4BasisFunction f, std::vector<Mtp4Triple> exps,
                              Mtp4WorkBudget* budget, Mtp4PolynomialMemo* memo,
                              Mtp4AverageMemo* averages) {
    std::vector<std::int32_t> key;
    // Each call charges four units per moment, including calls answered from the memo.
    if (budget) budget->spend(4 * exps.size());
    if (averages) {
        // Contractions are removed in a fixed order, so within one memo (one
        // starting function) the matrix follows from how many are left.
        std::int32_t left = 0;
        const std::int64_t n = f.moment_count;
        for (std::int64_t i = 0; i < n; ++i)
            for (std::int64_t j = i + 1; j < n; ++j) left += contraction_count(f, i, j);
        key.reserve(3 * exps.size() + 1);
        // The key is the count of contractions left, followed by three exponents per moment.
        key.push_back(left);
        for (const Mtp4Triple& e : exps) key.insert(key.end(), e.begin(), e.end());
        const auto found = averages->find(key);
        if (found != averages->end()) return found->second;
    }
    // f holds the d radial indices first and then the d×d contraction matrix in rows 1..d, so
    // entry (i, j) sits at values[(i+1)*d + j]. The first pair i < j with contractions left loses
    // one contraction. It is replaced by the sum over the three coordinates of one more power in
    // both moments, that is x_i x_j + y_i y_j + z_i z_j, until no off-diagonal counts remain.
    const Mtp4Quad result = [&] {
        const std::int64_t d = f.moment_count;
        for (std::int64_t i = 0; i < d; ++i)
            for (std::int64_t j = i + 1; j < d; ++j) {
                if (contraction_count(f, i, j) <= 0) continue;
                --f.values[static_cast<std::size_t>((i + 1) * d + j)];
                --f.values[static_cast<std::size_t>((j + 1) * d + i)];
                Mtp4Quad sum;
                for (int c = 0; c < 3; ++c) {
                    std::vector<Mtp4Triple> e = exps;
                    ++e[static_cast<std::size_t>(i)][static_cast<std::size_t>(c)];
                    ++e[static_cast<std::size_t>(j)][static_cast<std::size_t>(c)];
                    sum = sum + contract_and_average(f, std::move(e), budget, memo, averages);
                }
                return sum;
            }
        Mtp4Quad product(1.0);
        // Runs of moments with equal radial index are adjacent because of the required order. Each
        // run is an independent block, so the block expectations multiply.
        for (std::int64_t start = 0; start < d;) {
            std::int64_t end = start + 1;
            while (end < d && f.values[end] == f.values[start]) ++end;
            product = product * gaussian_expectation(
                                    std::vector<Mtp4Triple>(exps.begin() + start,
                                                            exps.begin() + end),
                                    budget, memo);
            start = end;
        }
        return product;
    }();
    if (averages) averages->emplace(std::move(key), result);
    return result;
}

// Treats the product of a component of A and a component of B as one function of da + db moments
// with no contractions between the two halves, then averages it.
Mtp4Quad basis_inner_product(const Mtp4GramCandidate& a, const Mtp4GramCandidate& b,
                             Mtp4WorkBudget* budget, Mtp4PolynomialMemo* memo) {
    const Mtp4BasisFunction& A = a.basis_function;
    const Mtp4BasisFunction& B = b.basis_function;
    const std::int64_t da = A.moment_count, db = B.moment_count;
    // Per radial index: moments of A, of B, even and odd ranks, rank sum.
    struct Counts {
        std::int64_t in_a = 0, in_b = 0, even = 0, odd = 0, ranks = 0;
    };
    std::map<std::int32_t, Counts> per;
    auto count = [&per](const Mtp4BasisFunction& F, std::int64_t Counts::*side) {
        for (std::int64_t i = 0; i < F.moment_count; ++i) {
            Counts& c = per[F.values[i]];
            ++(c.*side);
            const std::int64_t rank = contraction_count(F, i, i);
            ++(rank % 2 ? c.odd : c.even);
            c.ranks += rank;
        }
    };
    count(A, &Counts::in_a);
    count(B, &Counts::in_b);
    // A radial index with different moment counts in A and B gets zero without any expansion. So
    // does an odd number of even-rank or of odd-rank moments at one index.
    for (const auto& kv : per)
        if (kv.second.in_a != kv.second.in_b) return Mtp4Quad();
    for (const auto& kv : per)
        if (kv.second.even % 2 || kv.second.odd % 2) return Mtp4Quad();
    // Relabel: more moments first, then larger rank sums, then the index.
    // Indices absent from both functions would sort after every present one.
    std::vector<std::tuple<std::int64_t, std::int64_t, std::int32_t>> keys;
    for (const auto& kv : per)
        keys.emplace_back(-(kv.second.in_a + kv.second.in_b), -kv.second.ranks, kv.first);
    std::sort(keys.begin(), keys.end());
    // Labels run 0 .. k-1 in the sorted order of the keys.
    std::map<std::int32_t, std::int32_t> relabel;
    for (std::size_t k = 0; k < keys.size(); ++k)
        relabel[std::get<2>(keys[k])] = static_cast<std::int32_t>(k);

    const std::int64_t d = da + db;
    std::vector<std::int32_t> mu(static_cast<std::size_t>(d));
    // The joint matrix is block diagonal: A fills the top-left da×da block, B the bottom-right
    // block, and zeros lie between them.
    std::vector<std::int32_t> matrix(static_cast<std::size_t>(d * d), 0);
    for (std::int64_t i = 0; i < da; ++i) {
        mu[i] = relabel[A.values[i]];
        for (std::int64_t j = 0; j < da; ++j) matrix[i * d + j] = contraction_count(A, i, j);
    }
    for (std::int64_t i = 0; i < db; ++i) {
        mu[da + i] = relabel[B.values[i]];
        for (std::int64_t j = 0; j < db; ++j)
            matrix[(da + i) * d + da + j] = contraction_count(B, i, j);
    }
    std::vector<std::int64_t> order(static_cast<std::size_t>(d));
    std::iota(order.begin(), order.end(), 0);
    // The stable sort by (label, rank) makes the moments of one label contiguous, as
    // contract_and_average's grouping needs, and keeps file order among equal keys. `position` is
    // the inverse permutation.
    std::stable_sort(order.begin(), order.end(), [&](std::int64_t x, std::int64_t y) {
        const std::int32_t rx = matrix[x * d + x], ry = matrix[y * d + y];
        return std::tie(mu[x], rx) < std::tie(mu[y], ry);
    });
    std::vector<std::int64_t> position(static_cast<std::size_t>(d));
    for (std::int64_t k = 0; k < d; ++k) position[order[k]] = k;
    Mtp4BasisFunction C;
    C.moment_count = static_cast<std::int32_t>(d);
    C.values.resize(static_cast<std::size_t>(d * (d + 1)));
    for (std::int64_t k = 0; k < d; ++k) C.values[k] = mu[order[k]];
    for (std::int64_t j = 0; j < d; ++j)
        for (std::int64_t k = 0; k < d; ++k)
            C.values[(j + 1) * d + k] = matrix[order[j] * d + order[k]];

    std::vector<Mtp4Triple> exps(static_cast<std::size_t>(d), Mtp4Triple{{0, 0, 0}});
    // A moment's free indices are its rank minus its contractions with other moments. Each free
    // index takes the candidate's next coordinate as one more power; for example rank 2 with one
    // contraction leaves one index, and coordinate 1 adds a y. Placement stops once the
    // coordinates run out.
    auto place = [&](const Mtp4BasisFunction& F, const std::vector<std::int32_t>& coords,
                     std::int64_t offset) {
        std::size_t next = 0;
        const std::int64_t n = F.moment_count;
        for (std::int64_t l = 0; l < n; ++l) {
            std::int64_t o = contraction_count(F, l, l);
            for (std::int64_t h = 0; h < n; ++h)
                if (h != l) o -= contraction_count(F, l, h);
            for (std::int64_t s = 0; s < o && next < coords.size(); ++s)
                ++exps[static_cast<std::size_t>(position[offset + l])]
                      [static_cast<std::size_t>(coords[next++])];
        }
    };
    place(A, a.coordinates, 0);
    place(B, b.coordinates, da);
    // Each product gets a fresh average memo, because its keys assume one starting function; the
    // polynomial memo may be shared.
    Mtp4AverageMemo averages;
    return contract_and_average(std::move(C), std::move(exps), budget, memo, &averages);
}

std::vector<bool> find_dependent_candidates(const std::vector<Mtp4GramCandidate>& candidates,
                                            Mtp4WorkBudget* budget) {
    const std::uint64_t n = candidates.size();
    // n^2 / 2 inner products and n^3 / 6 quad updates, bounded before any work.
    if (budget) budget->spend(saturating_mul(saturating_mul(n, n), n + 3) / 6);
    std::vector<Mtp4Quad> L(static_cast<std::size_t>(n * (n + 1) / 2));  // L[t][p], p <= t
    std::vector<Mtp4Quad> D(static_cast<std::size_t>(n));
    Mtp4PolynomialMemo memo;
    // L is a packed lower triangle with row t starting at t(t+1)/2; for example entry (2, 1) is at
    // index 4.
    auto at = [&](std::uint64_t t, std::uint64_t p) -> Mtp4Quad& {
        return L[static_cast<std::size_t>(t * (t + 1) / 2 + p)];
    };
    for (std::uint64_t t = 0; t < n; ++t)
        for (std::uint64_t p = 0; p <= t; ++p) {
            // Row by row, g = G(t,p) − Σ_{k<p} L(t,k) L(p,k) D(k).
            Mtp4Quad g = basis_inner_product(candidates[t], candidates[p], budget, &memo);
            // Most entries of L are exactly zero (candidates of different
            // radial content are orthogonal); their terms change nothing.
            for (std::uint64_t k = 0; k < p; ++k)
                if (at(t, k).c[0] != 0.0 && at(p, k).c[0] != 0.0)
                    g = g + (-((at(t, k) * at(p, k)) * D[k]));
            // A pivot no larger than 1e-30 in size leaves its column of L zero, so a dependent
            // candidate adds nothing to later rows. For example, two identical candidates with
            // product g give D0 = g, L10 = 1 and D1 = g − g = 0, so the second one is flagged.
            if (p == t)
                D[t] = g;
            else
                at(t, p) = quad_abs_greater(D[p], 1e-30) ? quad_divide(g, D[p]) : Mtp4Quad();
        }
    std::vector<bool> dependent(static_cast<std::size_t>(n));
    for (std::uint64_t k = 0; k < n; ++k) dependent[k] = quad_abs_less(D[k], 1e-20);
    return dependent;
}

}  // namespace korvane
