/*
 * Evaluates the G1 to G5 symmetry functions of one atom from its neighbour row. compute_acsf_atom
 * packs the options, G4 tables and block sizes into an AcsfPlan. compute_atom clears the row, adds
 * the radial terms per neighbour and records each neighbour in per-thread scratch.
 * add_triple_terms then sums G4 and G5 over every unordered neighbour pair. build_acsf_g4_tables
 * removes duplicate G4 etas and (zeta, lambda) pairs, and a cache is used only when some value
 * repeats. Cancellation is polled once per neighbour and once per block of pairs.
 */
#include "calculators/atom_centred/acsf/acsf_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/cancel_poll.hpp"
#include "core/constants.hpp"
#include "core/per_thread.hpp"
#include "core/species.hpp"

namespace korvane {

namespace {

// A neighbour kept for the pair loop: its vector from the centre atom, its squared and plain
// distance, its cutoff value and its species index.
struct AcsfNeighbor {
    double dx, dy, dz;
    double r2, r, fc;
    std::int64_t species;
};

// Per-thread scratch kept across atoms and calls; it grows, never shrinks.
struct AcsfScratch {
    std::vector<AcsfNeighbor> records;
    std::vector<double> radial_cache;   // one per distinct G4 eta
    std::vector<double> angular_cache;  // one per distinct G4 (zeta, lambda)
};

// Everything the per-atom step reads, unpacked once per structure.
struct AcsfPlan {
    const AcsfOptions& options;
    const AcsfG4Tables& tables;
    const NeighborList& neighbors;
    const std::vector<std::int64_t>& atom_species;  // species index per atom of the view
    std::int64_t n_species;
    std::int64_t block;        // 1 + n_g2 + n_g3
    std::int64_t pair_block;   // n_g4 + n_g5
    std::int64_t cols;
    bool triples;
    // True only when some G4 eta repeats. Filling the cache once per pair then costs fewer
    // exponentials than one per G4 function.
    bool radial_cache;
    bool angular_cache;
};

// Adds a neighbour at distance r with cutoff value f to species t's block: G1 gets f, each G2 gets
// exp(-eta (r - Rs)^2) f and each G3 gets cos(kappa r) f. With n_g2 2 and n_g3 1 the block is 4
// wide, so species 1 starts at column 4.
void add_radial_terms(const AcsfPlan& plan, double* row, std::int64_t t, double r, double f) {
    const AcsfOptions& o = plan.options;
    double* block = row + t * plan.block;
    block[0] += f;
    const double* g2 = o.g2_params.data();
    for (std::int64_t k = 0; k < o.n_g2; ++k) {
        const double d = r - g2[2 * k + 1];
        block[1 + k] += std::exp((d * (-g2[2 * k])) * d) * f;
    }
    const double* g3 = o.g3_params.data();
    for (std::int64_t k = 0; k < o.n_g3; ++k) block[1 + o.n_g2 + k] += std::cos(r * g3[k]) * f;
}

// Loops over the pairs k < j of the recorded neighbours, skipping any at distance zero. Because
// acsf_pair_number is symmetric, the order of the two species does not matter.
void add_triple_terms(const AcsfPlan& plan, AcsfScratch& scratch, double* row,
                      CancelPoll& poll) {
    const AcsfOptions& o = plan.options;
    const AcsfG4Tables& tables = plan.tables;
    const double r_cut = o.r_cut;
    const double* g4 = o.g4_params.data();
    const double* g5 = o.g5_params.data();
    const std::vector<AcsfNeighbor>& records = scratch.records;
    const std::size_t n_records = records.size();
    for (std::size_t j = 0; j < n_records; ++j) {
        const AcsfNeighbor& nj = records[j];
        if (nj.r == 0.0) continue;
        // The pairs with j in blocks of kCancelPollSteps, one poll per block.
        for (std::size_t k0 = 0; k0 < j; k0 += kCancelPollSteps) {
            const std::size_t k1 = std::min<std::size_t>(j, k0 + kCancelPollSteps);
            poll.steps(static_cast<std::uint32_t>(k1 - k0));
            for (std::size_t k = k0; k < k1; ++k) {
                const AcsfNeighbor& nk = records[k];
                if (nk.r == 0.0) continue;
                const double ex = nj.dx - nk.dx;
                const double ey = nj.dy - nk.dy;
                const double ez = nj.dz - nk.dz;
                const double rjk2 = (ey * ey + ex * ex) + ez * ez;
                const double rjk = std::sqrt(rjk2);
                const bool inside = rjk <= r_cut;
                if (!inside && o.n_g5 == 0) continue;  // G4 needs both within r_cut
                const double fjk = inside ? acsf_cutoff(rjk, r_cut) : 0.0;
                // The sum of the three squared sides of the triangle is the argument of the G4
                // exponential.
                const double F = (nk.r2 + nj.r2) + rjk2;
                // The cosine of the angle at the centre atom between neighbours j and k.
                double u = ((nk.dy * nj.dy + nk.dx * nj.dx) + nk.dz * nj.dz) / (nk.r * nj.r);
                // Rounding can push antiparallel or parallel neighbours past +-1,
                // where a non-integer zeta would turn the term into NaN.
                u = std::min(1.0, std::max(-1.0, u));
                // The pair blocks follow all n_species radial blocks. For example, with 2 species,
                // block 4 and pair_block 3, species pair (0, 1) has number 1, so out starts at 2 *
                // 4 + 1 * 3 = 11.
                double* out = row + plan.n_species * plan.block +
                              acsf_pair_number(nj.species, nk.species) * plan.pair_block;
                const double fc_pair = nk.fc * nj.fc;
                if (inside && o.n_g4 > 0) {
                    // Each cache is filled once per pair before the G4 loop reads it through
                    // eta_index and pair_index, so a repeated parameter costs one exp or pow per
                    // pair.
                    if (plan.radial_cache)
                        for (std::size_t e = 0; e < tables.eta_values.size(); ++e)
                            scratch.radial_cache[e] = std::exp(-tables.eta_values[e] * F);
                    if (plan.angular_cache)
                        for (std::size_t e = 0; e < tables.zeta_lambda_pairs.size(); ++e)
                            scratch.angular_cache[e] =
                                acsf_angular_term(u, tables.zeta_lambda_pairs[e].first,
                                                  tables.zeta_lambda_pairs[e].second);
                    const double weight = fc_pair * fjk;
                    for (std::int64_t q = 0; q < o.n_g4; ++q) {
                        const double K = plan.angular_cache
                                             ? scratch.angular_cache[tables.pair_index[q]]
                                             : acsf_angular_term(u, g4[3 * q + 1], g4[3 * q + 2]);
                        const double E = plan.radial_cache
                                             ? scratch.radial_cache[tables.eta_index[q]]
                                             : std::exp(-g4[3 * q] * F);
                        // K + K is 2 A^zeta, which equals 2^(1 - zeta) (1 + lambda u)^zeta.
                        out[q] += ((K + K) * E) * weight;
                    }
                }
                const double r2_sum = nk.r2 + nj.r2;
                // G5 does not use rjk: it depends only on the two centre distances and is added
                // for every pair, even when j and k are farther apart than r_cut.
                for (std::int64_t q = 0; q < o.n_g5; ++q) {
                    const double K = acsf_angular_term(u, g5[3 * q + 1], g5[3 * q + 2]);
                    out[o.n_g4 + q] += (std::exp(r2_sum * (-g5[3 * q])) * (K + K)) * fc_pair;
                }
            }
        }
    }
}

// The neighbour and pair loops poll the control (CancelPoll): their
// CancelledError is the atom loop's skipped unit.
void compute_atom(const AcsfPlan& plan, std::int64_t i, double* row,
                  const ComputeControl* control) {
    // The row is cleared here, so the caller need not zero it, and an atom without neighbours
    // keeps a zero row.
    std::fill(row, row + plan.cols, 0.0);
    const NeighborList& nl = plan.neighbors;
    const std::int64_t begin = nl.row_offsets[i];
    const std::int64_t end = nl.row_offsets[i + 1];
    AcsfScratch* scratch = nullptr;
    if (plan.triples) {
        // The scratch belongs to the thread, so atoms running at the same time never share
        // records; clear keeps its capacity for the next atom.
        scratch = &thread_scratch<AcsfScratch>();
        scratch->records.clear();
        scratch->records.reserve(static_cast<std::size_t>(end - begin));
        scratch->radial_cache.resize(plan.tables.eta_values.size());
        scratch->angular_cache.resize(plan.tables.zeta_lambda_pairs.size());
    }
    const double r_cut = plan.options.r_cut;
    CancelPoll poll(control);
    for (std::int64_t p = begin; p < end; ++p) {
        poll.step();
        const std::int32_t j = nl.neighbors[p];
        if (is_self_entry(nl, i, p)) continue;
        // atom_species is indexed by the neighbour's atom number within the view.
        const std::int64_t t = plan.atom_species[j];
        const double r2 = nl.squared_distances[p];
        const double r = std::sqrt(r2);
        const double f = acsf_cutoff(r, r_cut);
        add_radial_terms(plan, row, t, r, f);
        if (plan.triples) {
            // Displacement vectors are stored three per neighbour entry.
            const double* v = &nl.vectors[3 * p];
            scratch->records.push_back(AcsfNeighbor{v[0], v[1], v[2], r2, r, f, t});
        }
    }
    // The same poll is passed on, so the pair blocks continue the neighbour loop's step count.
    if (plan.triples && !scratch->records.empty()) add_triple_terms(plan, *scratch, row, poll);
}

// Returns the index of the first entry equal to value, appending value when none is equal. For
// example, etas 0.1, 0.2, 0.1 give indices 0, 1, 0 and values {0.1, 0.2}.
template <class T>
std::int64_t position_of(std::vector<T>& values, const T& value) {
    const auto found = std::find(values.begin(), values.end(), value);
    if (found != values.end()) return static_cast<std::int64_t>(found - values.begin());
    values.push_back(value);
    return static_cast<std::int64_t>(values.size()) - 1;
}

}  // namespace

// The value falls from 1 at r 0 to 0 at r_cut. It is periodic in r, so it is not zero beyond
// r_cut, which is why add_triple_terms sets fjk to 0 itself outside r_cut.
double acsf_cutoff(double r, double r_cut) { return (std::cos((r * kPi) / r_cut) + 1.0) * 0.5; }

double acsf_angular_term(double u, double zeta, double lambda) {
    const double a = (u * lambda + 1.0) * 0.5;
    // Fast paths: zeta 1 returns a directly, and zeta 2 with a nonnegative squares it. Every other
    // case goes through pow.
    if (zeta == 1.0) return a;
    if (zeta == 2.0 && a >= 0.0) return a * a;
    return std::pow(a, zeta);
}

AcsfG4Tables build_acsf_g4_tables(const AcsfOptions& options) {
    AcsfG4Tables tables;
    const std::size_t n = static_cast<std::size_t>(options.n_g4);
    tables.eta_index.reserve(n);
    tables.pair_index.reserve(n);
    for (std::size_t q = 0; q < n; ++q) {
        const double* p = &options.g4_params[3 * q];
        tables.eta_index.push_back(position_of(tables.eta_values, p[0]));
        tables.pair_index.push_back(
            position_of(tables.zeta_lambda_pairs, std::pair<double, double>(p[1], p[2])));
    }
    return tables;
}

std::vector<std::int64_t> acsf_atom_species(const StructureBatch& view,
                                            const AcsfOptions& options) {
    return species_positions<std::int64_t>(view, build_species_index(options.species));
}

void compute_acsf_atom(const AcsfOptions& options, const AcsfG4Tables& tables,
                       const NeighborList& neighbors, const std::vector<std::int64_t>& atom_species,
                       std::int64_t cols, std::int64_t i, double* row,
                       const ComputeControl* control) {
    const auto n_g4 = static_cast<std::size_t>(options.n_g4);
    // triples is false when there are no G4 or G5 functions, which skips the scratch and the pair
    // loop. For example, etas {0.1, 0.1, 0.2} give 2 distinct values for 3 functions, so the
    // radial cache is on.
    const AcsfPlan plan{options,
                        tables,
                        neighbors,
                        atom_species,
                        static_cast<std::int64_t>(options.species.size()),
                        1 + options.n_g2 + options.n_g3,
                        options.n_g4 + options.n_g5,
                        cols,
                        options.n_g4 >= 1 || options.n_g5 >= 1,
                        tables.eta_values.size() < n_g4,
                        tables.zeta_lambda_pairs.size() < n_g4};
    compute_atom(plan, i, row, control);
}

}  // namespace korvane
