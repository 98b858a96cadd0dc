/*
 * Builds the flat nine-value pair table of a batch in two passes. Each atom's kept pairs are
 * counted in parallel, a prefix sum turns the counts into row starts, and a second parallel pass
 * writes each atom's rows from its start. A lone structure takes its pairs straight from one
 * StructureSearch, while several structures first build one batch-wide NeighborList. Both passes
 * apply the same kept rule to the same entries, so each atom fills exactly the rows it counted.
 */
#include "functions/featomic/featomic_neighbor_list.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/cancel_poll.hpp"
#include "core/parallel.hpp"
#include "core/structure_driver.hpp"
#include "functions/featomic/featomic_parameters.hpp"

namespace korvane {

namespace {

void write_pair_row(std::int64_t i, std::int32_t j, const std::int32_t* shift,
                    const double* vector, double squared_distance, double* out) {
    out[0] = static_cast<double>(i);
    out[1] = static_cast<double>(j);
    for (int k = 0; k < 3; ++k) out[2 + k] = static_cast<double>(shift[k]);
    for (int k = 0; k < 3; ++k) out[5 + k] = vector[k];
    // The squared distance is clamped to 0 before the square root, so a negative value gives a
    // distance of 0 instead of NaN.
    out[8] = std::sqrt(std::max(squared_distance, 0.0));
}

// A lone structure's pairs come straight from its search, set up once: each
// atom's kept pairs are counted on the threads, then written at their offsets.
// No list of the structure is held. An atom of a tiny cell has millions of
// pairs, so the scans poll the control (CancelPoll).
FeatomicPairTable lone_structure_pairs(const StructureBatch& batch, double cutoff,
                                       bool full_neighbor_list, bool self_pairs,
                                       ComputeControl& control) {
    const StructureSearch search(batch, cutoff, 0, &control);
    auto kept = [&](std::int64_t i, const ImagePoint& p) {
        // Only the atom itself at zero shift counts as a self pair. Its periodic images with a
        // non-zero shift are still kept.
        if (!self_pairs && p.atom == i && has_zero_shift(p)) return false;
        // For a half list, p.atom >= i keeps each pair once, from its lower index. An atom's
        // images of itself pass this test with either shift sign.
        return full_neighbor_list || p.atom >= i;
    };
    const auto n = static_cast<std::size_t>(batch.n_atoms);
    std::vector<std::int64_t> starts(n + 1, 0);
    parallel_for(batch.n_atoms, 0, &control, false, [&](std::int64_t i) {
        std::int64_t count = 0;
        CancelPoll poll(&control);
        search.scan(i, [&](const ImagePoint& p, double, double, double, double) {
            poll.step();
            if (kept(i, p)) ++count;
        });
        // The count is stored at i + 1 so that the prefix sum below leaves starts[i] as the number
        // of rows before atom i.
        starts[static_cast<std::size_t>(i) + 1] = count;
    });
    // For example, counts 2, 0, 3 become starts 0, 2, 2, 5, and starts[n] = 5 is the number of
    // rows in the table.
    for (std::size_t i = 0; i < n; ++i) starts[i + 1] += starts[i];

    FeatomicPairTable table;
    table.pairs.resize(static_cast<std::size_t>(starts[n]) * kFeatomicPairColumns);
    // With a single structure, its rows span the whole table.
    table.pair_offsets = {0, starts[n]};
    run_structures(
        batch, 0, &control, StructureCount::kCompleted, NoScratch{},
        [](const StructureStep&, PerThread<NoScratch>&) { return 0; },
        [&](int, NoScratch&, const StructureStep&, std::int64_t i) {
            double* out = table.pairs.data() +
                          static_cast<std::size_t>(starts[static_cast<std::size_t>(i)]) *
                              kFeatomicPairColumns;
            CancelPoll poll(&control);
            // This scan must yield the same points in the same order as the counting scan;
            // otherwise rows would run into the next atom's block or leave gaps.
            search.scan(i, [&](const ImagePoint& p, double dx, double dy, double dz, double d2) {
                poll.step();
                if (!kept(i, p)) return;
                const double vector[3] = {dx, dy, dz};
                write_pair_row(i, p.atom, p.shift.data(), vector, d2, out);
                out += kFeatomicPairColumns;
            });
        },
        NoStructureEnd{});
    return table;
}

}  // namespace

void write_featomic_pair_row(const NeighborList& list, std::int64_t i, std::size_t e,
                             double* out) {
    write_pair_row(i, list.neighbors[e], list.shifts.data() + 3 * e, list.vectors.data() + 3 * e,
                   list.squared_distances[e], out);
}

FeatomicPairTable compute_featomic_pairs(const StructureBatch& batch, double cutoff,
                                         bool full_neighbor_list, bool self_pairs,
                                         ComputeControl& control) {
    if (!std::isfinite(cutoff) || cutoff <= 0.0)
        throw std::invalid_argument("neighbor cutoff must be finite and positive");
    check_featomic_offsets(batch);
    control.reset(batch.n_structures);
    // A lone structure skips building the batch-wide list and searches per atom instead.
    if (batch.n_structures == 1)
        return lone_structure_pairs(batch, cutoff, full_neighbor_list, self_pairs, control);
    const NeighborList list = build_neighbor_list(batch, cutoff, &control, 0, false, true);

    // This is the same rule as in the lone path, expressed on list entries. is_self_entry
    // identifies the zero-shift entry of the centre itself.
    auto kept = [&](std::int64_t i, std::size_t p) {
        if (!self_pairs && is_self_entry(list, i, p)) return false;
        return full_neighbor_list || list.neighbors[p] >= i;
    };
    // The rows each atom keeps, counted on the threads; each atom then writes
    // its rows, in list order, from the running count of the atoms before it.
    const auto n = static_cast<std::size_t>(batch.n_atoms);
    std::vector<std::int64_t> starts(n + 1, 0);
    parallel_for(batch.n_atoms, 0, &control, false, [&](std::int64_t i) {
        const auto row = static_cast<std::size_t>(i);
        std::int64_t count = 0;
        CancelPoll poll(&control);
        for (std::int64_t e = list.row_offsets[row]; e < list.row_offsets[row + 1]; ++e) {
            poll.step();
            if (kept(i, static_cast<std::size_t>(e))) ++count;
        }
        starts[row + 1] = count;
    });
    for (std::size_t i = 0; i < n; ++i) starts[i + 1] += starts[i];

    FeatomicPairTable table;
    table.pairs.resize(static_cast<std::size_t>(starts[n]) * kFeatomicPairColumns);
    table.pair_offsets.resize(static_cast<std::size_t>(batch.n_structures) + 1);
    // pair_offsets[s] is the first row of structure s's first atom. For example, atom offsets 0,
    // 2, 5 with starts 0, 3, 3, 4, 6, 9 give pair_offsets 0, 3, 9.
    for (std::int64_t s = 0; s <= batch.n_structures; ++s)
        table.pair_offsets[static_cast<std::size_t>(s)] =
            starts[static_cast<std::size_t>(batch.offsets[s])];
    // A structure counts once all its atoms wrote their rows.
    run_structures(
        batch, 0, &control, StructureCount::kCompleted, NoScratch{},
        [](const StructureStep&, PerThread<NoScratch>&) { return 0; },
        [&](int, NoScratch&, const StructureStep& step, std::int64_t a) {
            // The driver passes the atom's index within its structure; adding first_atom turns it
            // into the batch index used by starts and the list rows.
            const std::int64_t i = step.first_atom + a;
            const auto row = static_cast<std::size_t>(i);
            double* out = table.pairs.data() + static_cast<std::size_t>(starts[row]) *
                                                   kFeatomicPairColumns;
            CancelPoll poll(&control);
            for (std::int64_t e = list.row_offsets[row]; e < list.row_offsets[row + 1]; ++e) {
                poll.step();
                const auto p = static_cast<std::size_t>(e);
                if (!kept(i, p)) continue;
                write_featomic_pair_row(list, i, p, out);
                out += kFeatomicPairColumns;
            }
        },
        NoStructureEnd{});
    return table;
}

}  // namespace korvane
