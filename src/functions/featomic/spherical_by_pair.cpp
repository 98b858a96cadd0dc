/*
 * Computes, for every entry of one batch-wide neighbour list, that single neighbour's contribution
 * to the spherical expansion, plus a row of pair data and each structure's range of entries. The
 * list and the GTO bases are built once. run_structures then hands each centre to a thread, which
 * writes values and pairs at the entry's own index, so no two threads share a row. pair_offsets is
 * derived afterwards from the list's row offsets.
 */
#include "functions/featomic/spherical_by_pair.hpp"

#include <algorithm>
#include <cmath>

#include "core/cancel_poll.hpp"
#include "core/checked.hpp"
#include "core/neighbors.hpp"
#include "core/per_thread.hpp"
#include "core/species.hpp"
#include "core/structure_driver.hpp"
#include "functions/featomic/featomic_neighbor_list.hpp"
#include "functions/featomic/gto_radial_basis.hpp"
#include "functions/featomic/spherical_expansion.hpp"
#include "functions/featomic/spherical_harmonics.hpp"

namespace korvane {

std::int64_t featomic_pair_width(const FeatomicParameters& p) {
    const std::int64_t l1 = featomic_channel_count(p);
    // (L + 1)^2 harmonics times N radial functions: max_angular 2 and max_radial 3 give 9 x 4 = 36
    // values per row.
    const std::int64_t harmonics = checked_mul<std::overflow_error>(l1, l1, kFeatomicSizeTooLarge);
    return checked_mul<std::overflow_error>(harmonics, featomic_radial_count(p),
                                            kFeatomicSizeTooLarge);
}

FeatomicPairExpansion compute_spherical_expansion_by_pair(const StructureBatch& batch,
                                                          const FeatomicParameters& p,
                                                          ComputeControl& control) {
    validate_featomic_parameters(p);
    FeatomicPairExpansion table;
    table.width = featomic_pair_width(p);
    check_featomic_offsets(batch);
    check_batch_species(batch, p.species);
    control.reset(batch.n_structures);
    const NeighborList list =
        build_neighbor_list(batch, p.cutoff, &control, p.num_threads, false, true);
    const std::vector<GtoRadialBasis> bases =
        build_gto_bases(p.max_radial, p.max_angular, p.cutoff);

    // Every entry gives one row, so the rows of a centre start at its first entry
    // and the centres are independent.
    const auto V = static_cast<std::size_t>(table.width);
    const auto entries = static_cast<std::int64_t>(list.neighbors.size());
    // Both tables are written row by row on the threads, every row once: a
    // call that stops early raises, so no unwritten row is returned.
    table.values.resize(static_cast<std::size_t>(
        checked_mul<std::overflow_error>(entries, table.width, kFeatomicSizeTooLarge)));
    // Entries are indexed batch-wide, so both tables are sized by the total entry count.
    table.pairs.resize(list.neighbors.size() * kFeatomicPairColumns);

    const std::int32_t L = p.max_angular;
    const auto N = static_cast<std::size_t>(featomic_radial_count(p));
    struct Scratch {
        std::vector<double> harmonics, legendre, radial, raw;
    };
    // An atom of a tiny cell has millions of entries: they poll the control.
    auto centre = [&](Scratch& local, std::int64_t i) {
        const auto row = static_cast<std::size_t>(i);
        CancelPoll poll(&control);
        for (std::int64_t e = list.row_offsets[row]; e < list.row_offsets[row + 1]; ++e) {
            poll.step();
            const auto q = static_cast<std::size_t>(e);
            write_featomic_pair_row(list, i, q, table.pairs.data() + q * kFeatomicPairColumns);
            // Clamping at zero keeps a slightly negative squared distance from giving NaN.
            const double r = std::sqrt(std::max(list.squared_distances[q], 0.0));
            const double fc = featomic_cutoff_switch(r, p.cutoff);
            double* out = table.values.data() + q * V;
            // An entry at or beyond the cutoff still owns a row, so the row is zeroed rather than
            // skipped.
            if (fc == 0.0) {
                std::fill(out, out + V, 0.0);
                continue;
            }
            const double* v = &list.vectors[3 * q];
            real_spherical_harmonics(v[0], v[1], v[2], L, local.harmonics, local.legendre);
            for (std::int32_t l = 0; l <= L; ++l) {
                const auto lu = static_cast<std::size_t>(l);
                bases[lu].integrals(r, l, p.density_width, local.radial, local.raw);
                // The layout is (l^2 + m index) x N + n, the same order as one species block of
                // the per-atom expansion, so summing the rows of one centre and neighbour species
                // reproduces that block.
                for (std::size_t mi = 0; mi <= 2 * lu; ++mi)
                    for (std::size_t n = 0; n < N; ++n)
                        out[(lu * lu + mi) * N + n] =
                            (fc * local.radial[n]) * local.harmonics[lu * lu + mi];
            }
        }
    };
    // A structure counts once all its atoms are done with no cancel pending.
    run_structures(
        batch, p.num_threads, &control, StructureCount::kCompletedUncancelled, Scratch{},
        [](const StructureStep&, PerThread<Scratch>&) { return 0; },
        [&](int, Scratch& local, const StructureStep& step, std::int64_t a) {
            // The search step returns a dummy because the list already covers the whole batch, so
            // the centre is addressed by its batch-wide atom index.
            centre(local, step.first_atom + a);
        },
        NoStructureEnd{});
    // Structure s owns entries pair_offsets[s] up to pair_offsets[s + 1], the list offset of its
    // first atom's row and of the next structure's first atom: atoms 0..2 with 5, 4 and 6 entries
    // and a next structure starting at atom 3 give 15.
    table.pair_offsets.resize(static_cast<std::size_t>(batch.n_structures) + 1, 0);
    for (std::int64_t s = 0; s < batch.n_structures; ++s)
        table.pair_offsets[static_cast<std::size_t>(s) + 1] =
            list.row_offsets[static_cast<std::size_t>(batch.offsets[s + 1])];
    return table;
}

}  // namespace korvane
