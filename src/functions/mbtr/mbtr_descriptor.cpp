#include "functions/mbtr/mbtr_descriptor.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "core/constants.hpp"
#include "core/global_batch.hpp"
#include "core/neighbors.hpp"
#include "core/parallel.hpp"
#include "core/per_thread.hpp"
#include "core/species.hpp"
#include "core/structure_driver.hpp"
#include "functions/mbtr/mbtr_terms.hpp"

namespace korvane {

namespace {

constexpr double kSameSite = 1e-12;  // entries this close are the atom itself

bool zero_shift(const NeighborList& list, std::int64_t p) {
    return list.shifts[3 * p] == 0 && list.shifts[3 * p + 1] == 0 && list.shifts[3 * p + 2] == 0;
}

double entry_distance(const NeighborList& list, std::int64_t p) {
    return std::sqrt(std::max(list.squared_distances[p], 0.0));
}

// |det| of a row-major cell, expanded along its first column.
double cell_volume(const double* c) {
    return std::abs(((c[8] * c[4] - c[7] * c[5]) * c[0] - (c[8] * c[3] - c[6] * c[5]) * c[1]) +
                    (c[7] * c[3] - c[6] * c[4]) * c[2]);
}

// Distance between the images of two entries of one row; the y term first.
double entry_separation(const NeighborList& list, std::int64_t p, std::int64_t q) {
    const double dx = list.vectors[3 * q] - list.vectors[3 * p];
    const double dy = list.vectors[3 * q + 1] - list.vectors[3 * p + 1];
    const double dz = list.vectors[3 * q + 2] - list.vectors[3 * p + 2];
    return std::sqrt((dy * dy + dx * dx) + dz * dz);
}

// The terms of one structure. Atom and neighbour indices are those of the
// structure (its neighbour list was searched on its own view). The loops over
// pairs poll the control and throw CancelledError, which the loop running the
// unit records as a skip.
struct MbtrRun {
    const MbtrOptions& o;
    const NeighborList& list;
    const std::int32_t* numbers;  // atomic number per atom of the structure
    const std::int32_t* kind;     // species index per atom of the structure
    std::int64_t s;               // species count
    std::int64_t pairs;           // S (S + 1) / 2
    std::int32_t n;               // grid points per block
    const ComputeControl* control;

    double* block(double* row, std::int64_t b) const { return row + b * n; }

    void atomic_number(double* row, std::int64_t t) const {
        mbtr_add_gaussian(block(row, kind[t]), static_cast<double>(numbers[t]), 1.0, o);
    }

    // Pairs inside the home cell once, pairs with an image from both ends at
    // half weight.
    void global_pairs(double* row, std::int64_t t) const {
        for (std::int64_t p = list.row_offsets[t]; p < list.row_offsets[t + 1]; ++p) {
            const double r = entry_distance(list, p);
            if (!(r > kSameSite)) continue;
            const bool home = zero_shift(list, p);
            const std::int32_t j = list.neighbors[p];
            if (home && j < t) continue;
            double w = mbtr_weight(o, r, 0.0, 0.0);
            if (!home) w = w * 0.5;
            const double v = o.geometry == MbtrGeometry::distance ? r : 1.0 / r;
            const std::int64_t a = std::min(kind[j], kind[t]), b = std::max(kind[j], kind[t]);
            mbtr_add_gaussian(block(row, mbtr_pair_block(a, b, s)), v, w, o);
        }
    }

    // Angles at vertex t between every two of its neighbours.
    void global_angles(double* row, std::int64_t t) const {
        const std::int64_t begin = list.row_offsets[t], end = list.row_offsets[t + 1];
        const std::int64_t vertex = kind[t] * pairs;
        for (std::int64_t p = begin; p < end; ++p) {
            throw_if_cancelled(control);
            const double ri = entry_distance(list, p);
            if (!(ri > kSameSite)) continue;
            for (std::int64_t q = p + 1; q < end; ++q) {
                const double rj = entry_distance(list, q);
                if (!(rj > kSameSite)) continue;
                const double dij = entry_separation(list, p, q);
                const double w = mbtr_weight(o, ri, rj, dij);
                if (w == 0.0) continue;
                const double cosine = std::clamp(
                    ((list.squared_distances[q] + list.squared_distances[p]) - dij * dij) /
                        ((ri + ri) * rj),
                    -1.0, 1.0);
                const double v = o.geometry == MbtrGeometry::angle
                                     ? std::acos(cosine) * 180.0 / kPi
                                     : cosine;
                const std::int32_t a = kind[list.neighbors[p]], b = kind[list.neighbors[q]];
                const std::int64_t pair = mbtr_pair_block(std::min(a, b), std::max(a, b), s);
                mbtr_add_gaussian(block(row, vertex + pair), v, w, o);
            }
        }
    }

    bool local_entry(std::int64_t t, std::int64_t p, double& r) const {
        r = entry_distance(list, p);
        if (!(r > kSameSite)) return false;
        return !is_self_entry(list, t, p);
    }

    void local_pairs(double* row, std::int64_t t) const {
        for (std::int64_t p = list.row_offsets[t]; p < list.row_offsets[t + 1]; ++p) {
            double r = 0.0;
            if (!local_entry(t, p, r)) continue;
            const double v = o.geometry == MbtrGeometry::distance ? r : 1.0 / r;
            mbtr_add_gaussian(block(row, kind[list.neighbors[p]] + 1), v,
                              mbtr_weight(o, r, 0.0, 0.0), o);
        }
    }

    // The centre is an extra kind in front of the species: blocks of the angle
    // at the centre by unordered neighbour kinds, then blocks of the angle at
    // a neighbour of species m by the species e of the other neighbour.
    void local_angles(double* row, std::int64_t t) const {
        const std::int64_t kinds = s + 1;
        const std::int64_t at_neighbour = (s + 1) * (s + 2) / 2;
        const std::int64_t begin = list.row_offsets[t], end = list.row_offsets[t + 1];
        for (std::int64_t p = begin; p < end; ++p) {
            throw_if_cancelled(control);
            double u = 0.0;
            if (!local_entry(t, p, u)) continue;
            for (std::int64_t q = p + 1; q < end; ++q) {
                double v = 0.0;
                if (!local_entry(t, q, v)) continue;
                const double c = entry_separation(list, p, q);
                const double w = mbtr_weight(o, u, v, c);
                if (w == 0.0) continue;
                const std::int64_t a = kind[list.neighbors[p]], b = kind[list.neighbors[q]];
                const std::int64_t pair =
                    mbtr_pair_block(std::min(a, b) + 1, std::max(a, b) + 1, kinds);
                mbtr_add_angle(block(row, pair), u, v, c, w, o);
                mbtr_add_angle(block(row, at_neighbour + a * (s + 1) + b + 1), u, c, v, w, o);
                mbtr_add_angle(block(row, at_neighbour + a + b * (s + 1) + 1), v, c, u, w, o);
            }
        }
    }
};

// A thread's neighbour list, and its species counts for the volume.
struct MbtrThread {
    NeighborList list;
    std::vector<std::int64_t> counts;
};

// One structure: its terms, and the row its atoms add into (none when each
// atom writes its own row, or the structure has no row).
struct MbtrStructure {
    MbtrRun run;
    double* row;
    const std::vector<std::int64_t>* counts;
    double volume;
};

}  // namespace

double mbtr_search_cutoff(const MbtrOptions& o) {
    double rc = 0.0;
    if (o.r_cut > 0.0)
        rc = o.r_cut;
    else if (o.weighting == MbtrWeighting::unity)
        rc = o.grid_max;
    if (o.weighting == MbtrWeighting::exponential && o.scale > 0.0) {
        const bool angles = o.geometry == MbtrGeometry::angle || o.geometry == MbtrGeometry::cosine;
        const double reach = -std::log(o.threshold) * (angles ? 0.5 : 1.0) / o.scale;
        rc = std::max(rc, reach);  // a NaN reach keeps rc
    }
    if (!(rc > 0.0)) rc = o.grid_max;
    return rc;
}

void compute_mbtr_descriptor(const StructureBatch& batch, const MbtrOptions& o, double* out,
                             ComputeControl* control) {
    validate_global_batch(batch);
    check_batch_species(batch, o.species);
    check_mbtr_options(o);
    const SpeciesIndex index = build_mbtr_species_index(o.species);

    throw_if_cancelled(control);
    if (control != nullptr) control->reset(batch.n_structures);
    // Everything below runs after the reset, so a cancel from now on is seen.
    ComputeControl no_control;
    ComputeControl& token = control != nullptr ? *control : no_control;

    const std::int64_t C = mbtr_feature_count(o);
    const std::int64_t rows = o.local ? batch.n_atoms : batch.n_structures;
    const bool with_list = o.geometry != MbtrGeometry::atomic_number;
    const double cutoff = with_list ? mbtr_search_cutoff(o) : 0.0;
    if (with_list) check_neighbor_cutoff(cutoff);

    const std::vector<std::int32_t> kind = species_positions<std::int32_t>(batch, index);

    const auto s = static_cast<std::int64_t>(o.species.size());
    const bool pairs = o.geometry == MbtrGeometry::distance ||
                       o.geometry == MbtrGeometry::inverse_distance;
    const bool with_volume = o.normalization == MbtrNormalization::cell_volume && !o.local &&
                             o.geometry != MbtrGeometry::atomic_number;
    // One batch structure is searched on every thread, and its atom rows
    // computed there too; several run one structure per thread, each searched
    // serially. A structure row is summed atom by atom in order.
    const bool atom_rows = o.local && with_list;
    const MbtrThread prototype{
        NeighborList{}, std::vector<std::int64_t>(static_cast<std::size_t>(with_volume ? s : 0))};
    const std::vector<std::int64_t> no_counts;
    auto zero_row = [&](std::int64_t r) { std::fill(out + r * C, out + (r + 1) * C, 0.0); };

    // Each row is zeroed by the structure or atom that fills it; a structure
    // is counted when all its atoms ran, one that meets a cancel is not.
    run_structures(
        batch, 0, &token,
        DriverRules(StructureCount::kCompleted,
                    atom_rows ? LoneAtoms::kOnTheThreads : LoneAtoms::kInOrder),
        prototype,
        [&](const StructureStep& step, PerThread<MbtrThread>& threads) {
            const std::int64_t st = step.index, begin = step.first_atom, n = step.n_atoms;
            const StructureBatch& view = *step.view;
            MbtrThread& own = threads.local();
            if (with_list)
                build_neighbor_list(view, cutoff, control, step.threads, true, true, own.list);
            MbtrStructure work{MbtrRun{o, own.list, view.numbers, kind.data() + begin, s,
                                       s * (s + 1) / 2, o.grid_n, control},
                               nullptr, &no_counts, 0.0};
            // One row per atom, each from its own neighbour row only.
            if (atom_rows) return work;

            // With `local` the atomic-number result has n_atoms rows, one
            // histogram per structure in row st: atom rows from n_structures on
            // get none, and are zeroed by the structure holding the atom;
            // structures past the last row write nothing.
            if (o.local)
                for (std::int64_t r = std::max(begin, batch.n_structures); r < begin + n; ++r)
                    zero_row(r);
            if (st >= rows) return work;
            zero_row(st);
            if (with_volume) {
                std::fill(own.counts.begin(), own.counts.end(), 0);
                for (std::int64_t t = 0; t < n; ++t) ++own.counts[work.run.kind[t]];
                work.counts = &own.counts;
                work.volume = cell_volume(view.cells);
            }
            work.row = out + st * C;
            return work;
        },
        [&](const MbtrStructure& work, MbtrThread&, const StructureStep& step, std::int64_t t) {
            const MbtrRun& run = work.run;
            if (atom_rows) {
                const std::int64_t r = step.first_atom + t;
                zero_row(r);
                if (pairs)
                    run.local_pairs(out + r * C, t);
                else
                    run.local_angles(out + r * C, t);
                mbtr_normalize(out + r * C, C, o, step.n_atoms, no_counts, 0.0);
                return;
            }
            if (work.row == nullptr) return;
            if (o.geometry == MbtrGeometry::atomic_number)
                run.atomic_number(work.row, t);
            else if (pairs)
                run.global_pairs(work.row, t);
            else if (o.geometry == MbtrGeometry::angle || o.geometry == MbtrGeometry::cosine)
                run.global_angles(work.row, t);
        },
        [&](const MbtrStructure& work, const StructureStep& step, PerThread<MbtrThread>&) {
            if (work.row != nullptr)
                mbtr_normalize(work.row, C, o, step.n_atoms, *work.counts, work.volume);
        });
}

}  // namespace korvane
