/*
 * Computes per-atom descriptors from neighbour-density expansions: the spherical expansion itself,
 * its l = 0 radial spectrum or its power spectrum, and passes kind 4 to the LODE branch. After the
 * shared checks, each structure gets one neighbour search. Each centre accumulates coefficients
 * c[species][n][l][m] over its neighbours in a per-thread worker, then writes only its own
 * species' block of its row and zeroes the rest. All sizes go through checked 64-bit products.
 */
#include "functions/featomic/spherical_expansion.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/cancel_poll.hpp"
#include "core/checked.hpp"
#include "core/constants.hpp"
#include "core/neighbors.hpp"
#include "core/parallel.hpp"
#include "core/per_thread.hpp"
#include "core/species.hpp"
#include "core/structure_driver.hpp"
#include "functions/featomic/gto_radial_basis.hpp"
#include "functions/featomic/lode.hpp"
#include "functions/featomic/spherical_harmonics.hpp"

namespace korvane {

namespace {

// Throws std::overflow_error with kFeatomicSizeTooLarge instead of wrapping.
std::int64_t mul(std::int64_t a, std::int64_t b) {
    return checked_mul<std::overflow_error>(a, b, kFeatomicSizeTooLarge);
}

// Column layout of one atom's row.
struct Layout {
    std::int64_t n_species, radial, l_max, harmonics, block;
};

}  // namespace

// Any value other than 2, 3 or 4, including out-of-range ones, selects the plain spherical
// expansion.
FeatomicSphericalKind featomic_spherical_kind(std::int32_t kind) {
    switch (kind) {
        case 2: return FeatomicSphericalKind::radial_spectrum;
        case 3: return FeatomicSphericalKind::power_spectrum;
        case 4: return FeatomicSphericalKind::lode;
        default: return FeatomicSphericalKind::spherical_expansion;
    }
}

// Each total is S blocks, one per centre species. With s = 2, n = 3 and l1 = 2, the radial
// spectrum has 3 x 2 x 2 = 12 columns, the power spectrum has 2 x 9 x 3 pairs x 2 = 108 and the
// expansion has 4 x 3 x 2 x 2 = 48.
std::int64_t featomic_feature_count(const FeatomicParameters& p, FeatomicSphericalKind kind) {
    const std::int64_t s = featomic_species_count(p);
    const std::int64_t n = featomic_radial_count(p);
    const std::int64_t l1 = featomic_channel_count(p);
    switch (kind) {
        case FeatomicSphericalKind::radial_spectrum: return mul(mul(n, s), s);
        case FeatomicSphericalKind::power_spectrum: {
            // s(s + 1) is always even, so the halving counts the unordered species pairs exactly.
            const std::int64_t pairs = mul(s, s + 1) / 2;
            return mul(mul(mul(l1, mul(n, n)), pairs), s);
        }
        default: return mul(mul(mul(mul(l1, l1), n), s), s);
    }
}

// Equals 1 up to rc - w and 0 from rc on, with a half-cosine in between, where w = min(rc, 0.5).
// For rc = 5 and r = 4.75, the cosine argument is 0.25 pi / 0.5 = pi / 2, which gives 0.5.
double featomic_cutoff_switch(double r, double rc) {
    if (r >= rc) return 0.0;
    const double w = std::min(rc, 0.5);
    if (r <= rc - w) return 1.0;
    return (std::cos((((r - rc) + w) * kPi) / w) + 1.0) * 0.5;
}

void compute_spherical_expansion(const StructureBatch& batch, const FeatomicParameters& p,
                                 FeatomicSphericalKind kind, double* result,
                                 ComputeControl& control) {
    validate_featomic_parameters(p);
    check_featomic_offsets(batch);
    check_batch_species(batch, p.species);
    control.reset(batch.n_structures);
    const SpeciesColumnMap columns = build_species_column_map(p.species);
    const std::vector<std::int32_t> species_of = map_species_indices(batch, columns);

    // The LODE branch returns before the neighbour-search check and the zeroing below, and it does
    // its own checks and writes.
    if (kind == FeatomicSphericalKind::lode) {
        run_lode_branch(batch, p, species_of, result, control);
        return;
    }

    // The whole batch is checked here, where a search of it would fail; each
    // structure's search is then set up once and asked atom by atom.
    check_neighbor_search(batch, p.cutoff);

    const std::int64_t width = featomic_feature_count(p, kind);
    // An atom of a structure writes its whole row (zeros outside its own
    // species' block), so only a batch without structures has rows to clear.
    if (batch.n_structures == 0 && batch.n_atoms > 0 && width > 0)
        zero_result(result, mul(batch.n_atoms, width), p.num_threads, &control);

    // This is held per calling thread. The worker lambdas only read the returned bases by
    // reference for the length of this call.
    thread_local GtoBasisCache cache;
    const std::vector<GtoRadialBasis>& bases = cache.bases(p.max_radial, p.max_angular, p.cutoff);

    const std::int32_t L = p.max_angular;
    // The radial spectrum uses only l = 0, so harmonics, integrals and coefficient slots go up to
    // Lp = 0, while L still sizes the prefactors.
    const std::int32_t Lp = kind == FeatomicSphericalKind::radial_spectrum ? 0 : L;
    const auto S = static_cast<std::size_t>(p.species.size());
    const auto N = static_cast<std::size_t>(featomic_radial_count(p));
    const auto L1 = static_cast<std::size_t>(L) + 1;
    const auto Lp1 = static_cast<std::size_t>(Lp) + 1;
    const std::size_t M = 2 * static_cast<std::size_t>(Lp) + 1;
    // The factor is (-1)^l / sqrt(2l + 1): l = 1 gives -1/sqrt(3) and l = 2 gives 1/sqrt(5).
    std::vector<double> prefactor(L1);
    for (std::size_t l = 0; l < L1; ++l)
        prefactor[l] = (l % 2 == 0 ? 1.0 : -1.0) / std::sqrt(2.0 * static_cast<double>(l) + 1.0);
    const double sqrt2 = std::sqrt(2.0);
    const std::size_t pair_count = S * (S + 1) / 2;

    // c[s][n][l][m + Lp] of one centre, with the harmonic and radial lists,
    // and the centre's neighbour row.
    struct Worker {
        std::vector<double> coefficients, harmonics, legendre, radial, raw;
        NeighborList row;
    };
    Worker prototype;
    // Each l keeps M = 2Lp + 1 m slots, with m stored at Lp - l + mi so that every channel is
    // centred on slot Lp. For Lp = 2 and l = 1, mi 0..2 land in slots 1..3.
    prototype.coefficients.assign(S * N * Lp1 * M, 0.0);
    // Every kind's width is S times one centre-species block, so this division is exact.
    const std::size_t block_width = S > 0 ? static_cast<std::size_t>(width) / S : 0;
    // Centre i of a structure whose row `list` holds; `species` of the
    // structure's atoms, `out` the centre's result row. An atom of a tiny cell
    // has millions of neighbours: they poll the control.
    auto centre = [&](Worker& local, const NeighborList& list, const std::int32_t* species,
                      std::int64_t i, double* out) {
        std::vector<double>& coefficients = local.coefficients;
        std::vector<double>& harmonics = local.harmonics;
        std::vector<double>& legendre = local.legendre;
        std::vector<double>& radial = local.radial;
        std::vector<double>& raw = local.raw;
        auto c = [&](std::size_t sp, std::size_t n, std::size_t l, std::size_t m_index) -> double& {
            return coefficients[((sp * N + n) * Lp1 + l) * M + m_index];
        };
        std::fill(coefficients.begin(), coefficients.end(), 0.0);
        const auto row = static_cast<std::size_t>(i);
        CancelPoll poll(&control);
        for (std::int64_t e = list.row_offsets[row]; e < list.row_offsets[row + 1]; ++e) {
            poll.step();
            const auto q = static_cast<std::size_t>(e);
            const double r = std::sqrt(std::max(list.squared_distances[q], 0.0));
            const double fc = featomic_cutoff_switch(r, p.cutoff);
            // A neighbour with a zero switch adds nothing, so the harmonics and integrals are not
            // evaluated for it.
            if (fc == 0.0) continue;
            // This is the neighbour's species column index, which selects its slice of the
            // coefficients.
            const auto sp = static_cast<std::size_t>(species[list.neighbors[q]]);
            const double* v = &list.vectors[3 * q];
            real_spherical_harmonics(v[0], v[1], v[2], Lp, harmonics, legendre);
            for (std::size_t l = 0; l < Lp1; ++l) {
                const auto li = static_cast<std::int32_t>(l);
                bases[l].integrals(r, li, p.density_width, radial, raw);
                for (std::size_t n = 0; n < N; ++n) {
                    const double rn = radial[n] * fc;
                    for (std::size_t mi = 0; mi <= 2 * l; ++mi)
                        c(sp, n, l, Lp - l + mi) += harmonics[l * l + mi] * rn;
                }
            }
        }

        // K is the centre's species column. Only block K of the row is written, and the fills
        // around it clear the other S - 1 blocks.
        const auto K = static_cast<std::size_t>(species[row]);
        std::fill(out, out + K * block_width, 0.0);
        std::fill(out + (K + 1) * block_width, out + S * block_width, 0.0);
        if (kind == FeatomicSphericalKind::radial_spectrum) {
            // With Lp = 0 there is one m slot, so c(sp, n, 0, 0) is the whole l = 0 coefficient.
            double* block = out + K * N * S;
            for (std::size_t sp = 0; sp < S; ++sp)
                for (std::size_t n = 0; n < N; ++n) block[sp * N + n] = c(sp, n, 0, 0);
        } else if (kind == FeatomicSphericalKind::power_spectrum) {
            // Columns run over s1 <= s2, then l, n and n2. Distinct species pairs are scaled by
            // sqrt(2), so that the squared norm still counts both orders of each unordered pair
            // that is stored once.
            double* column = out + K * L1 * N * N * pair_count;
            for (std::size_t s1 = 0; s1 < S; ++s1)
                for (std::size_t s2 = s1; s2 < S; ++s2) {
                    const double mixing = s1 == s2 ? 1.0 : sqrt2;
                    for (std::size_t l = 0; l < L1; ++l)
                        for (std::size_t n = 0; n < N; ++n)
                            for (std::size_t n2 = 0; n2 < N; ++n2) {
                                double sum = 0.0;
                                // Here Lp = L, so the slots Lp - l to Lp + l are exactly the 2l +
                                // 1 m values of channel l.
                                for (std::size_t mi = Lp - l; mi <= Lp + l; ++mi)
                                    sum += c(s1, n, l, mi) * c(s2, n2, l, mi);
                                *column++ = (prefactor[l] * mixing) * sum;
                            }
                }
        } else {
            // The block for neighbour species sp is laid out as (l^2 + mi) x N + n, the same order
            // as one row of the per-pair table.
            double* block = out + K * L1 * L1 * N * S;
            for (std::size_t sp = 0; sp < S; ++sp)
                for (std::size_t l = 0; l < L1; ++l)
                    for (std::size_t mi = 0; mi <= 2 * l; ++mi)
                        for (std::size_t n = 0; n < N; ++n)
                            block[sp * L1 * L1 * N + (l * l + mi) * N + n] =
                                c(sp, n, l, Lp - l + mi);
        }
    };
    // A structure counts once all its atoms are done with no cancel pending.
    run_structures(
        batch, p.num_threads, &control, StructureCount::kCompletedUncancelled, prototype,
        [&](const StructureStep& step, PerThread<Worker>&) {
            // This runs once per structure, and its search then serves every atom of that
            // structure.
            return batch_structure_search(step, p.cutoff, &control);
        },
        [&](const StructureSearch& search, Worker& local, const StructureStep& step,
            std::int64_t a) {
            search.row(a, false, local.row, &control);
            // species_of is offset to the structure's first atom, so that the local neighbour
            // indices of the row address it directly.
            centre(local, local.row, species_of.data() + step.first_atom, a,
                   result + static_cast<std::size_t>(step.first_atom + a) *
                                static_cast<std::size_t>(width));
        },
        NoStructureEnd{});
}

}  // namespace korvane
