#include "functions/mbtr/mbtr_descriptor.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "core/cancel_poll.hpp"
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
// unit records as a skip; an atom of a tiny cell has millions of entries, so
// the loops over one row's entries poll too (CancelPoll).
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

    // The terms below pass each term to add(block, v, w).

    // Pairs inside the home cell once, pairs with an image from both ends at
    // half weight.
    template <class Add>
    void global_pairs(std::int64_t t, Add&& add) const {
        // The entries in blocks of kCancelPollSteps, one poll per block.
        const std::int64_t end = list.row_offsets[t + 1];
        for (std::int64_t p0 = list.row_offsets[t]; p0 < end; p0 += kCancelPollSteps) {
            throw_if_cancelled(control);
            const std::int64_t p1 = std::min<std::int64_t>(end, p0 + kCancelPollSteps);
            for (std::int64_t p = p0; p < p1; ++p) {
                const double r = entry_distance(list, p);
                if (!(r > kSameSite)) continue;
                const bool home = zero_shift(list, p);
                const std::int32_t j = list.neighbors[p];
                if (home && j < t) continue;
                double w = mbtr_weight(o, r, 0.0, 0.0);
                if (!home) w = w * 0.5;
                const double v = o.geometry == MbtrGeometry::distance ? r : 1.0 / r;
                const std::int64_t a = std::min(kind[j], kind[t]), b = std::max(kind[j], kind[t]);
                add(mbtr_pair_block(a, b, s), v, w);
            }
        }
    }

    // Angles at vertex t between entry p of its row and every later entry.
    template <class Add>
    void global_angles_from(std::int64_t t, std::int64_t p, Add&& add) const {
        const std::int64_t end = list.row_offsets[t + 1];
        const std::int64_t vertex = kind[t] * pairs;
        const double ri = entry_distance(list, p);
        if (!(ri > kSameSite)) return;
        CancelPoll poll(control);
        for (std::int64_t q = p + 1; q < end; ++q) {
            poll.step();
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
                                 ? mbtr_angle_degrees(cosine, list.vectors.data() + 3 * p,
                                                      list.vectors.data() + 3 * q)
                                 : cosine;
            const std::int32_t a = kind[list.neighbors[p]], b = kind[list.neighbors[q]];
            add(vertex + mbtr_pair_block(std::min(a, b), std::max(a, b), s), v, w);
        }
    }

    // Angles at vertex t between every two of its neighbours.
    template <class Add>
    void global_angles(std::int64_t t, Add&& add) const {
        for (std::int64_t p = list.row_offsets[t]; p < list.row_offsets[t + 1]; ++p) {
            throw_if_cancelled(control);
            global_angles_from(t, p, add);
        }
    }

    // The structure-row terms of atom t, added into the row.
    void global_terms(double* row, std::int64_t t) const {
        auto add = [&](std::int64_t b, double v, double w) {
            mbtr_add_gaussian(block(row, b), v, w, o);
        };
        if (o.geometry == MbtrGeometry::atomic_number)
            atomic_number(row, t);
        else if (o.geometry == MbtrGeometry::distance ||
                 o.geometry == MbtrGeometry::inverse_distance)
            global_pairs(t, add);
        else if (o.geometry == MbtrGeometry::angle || o.geometry == MbtrGeometry::cosine)
            global_angles(t, add);
    }

    bool local_entry(std::int64_t t, std::int64_t p, double& r) const {
        r = entry_distance(list, p);
        if (!(r > kSameSite)) return false;
        return !is_self_entry(list, t, p);
    }

    void local_pairs(double* row, std::int64_t t) const {
        CancelPoll poll(control);
        for (std::int64_t p = list.row_offsets[t]; p < list.row_offsets[t + 1]; ++p) {
            poll.step();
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
            CancelPoll poll(control);
            for (std::int64_t q = p + 1; q < end; ++q) {
                poll.step();
                double v = 0.0;
                if (!local_entry(t, q, v)) continue;
                const double c = entry_separation(list, p, q);
                const double w = mbtr_weight(o, u, v, c);
                if (w == 0.0) continue;
                const std::int64_t a = kind[list.neighbors[p]], b = kind[list.neighbors[q]];
                const std::int64_t pair =
                    mbtr_pair_block(std::min(a, b) + 1, std::max(a, b) + 1, kinds);
                // The sides from each vertex: to p and q from the centre; to the
                // centre and the other neighbour from p and from q.
                const double* to_p = list.vectors.data() + 3 * p;
                const double* to_q = list.vectors.data() + 3 * q;
                double from_p[2][3], from_q[2][3];
                for (int k = 0; k < 3; ++k) {
                    from_p[0][k] = -to_p[k];
                    from_p[1][k] = to_q[k] - to_p[k];
                    from_q[0][k] = -to_q[k];
                    from_q[1][k] = to_p[k] - to_q[k];
                }
                mbtr_add_angle(block(row, pair), u, v, c, to_p, to_q, w, o);
                mbtr_add_angle(block(row, at_neighbour + a * (s + 1) + b + 1), u, c, v,
                               from_p[0], from_p[1], w, o);
                mbtr_add_angle(block(row, at_neighbour + a + b * (s + 1) + 1), v, c, u,
                               from_q[0], from_q[1], w, o);
            }
        }
    }
};

// A structure row summed on several threads, bit for bit as on one. The
// terms come in chunks of units (an atom's pairs, or the angles between one
// entry of a row and the later entries): first the units of a chunk list
// their terms on the threads, each into its own stretch of the buffer; then
// each of `parts` threads adds every listed term, in order, into its own
// columns (c % parts == k, kept compactly apart from the others' until the
// row is written). Every value thus gets the terms in one thread's order, each
// from the same arithmetic.
class SplitRow {
public:
    SplitRow(const MbtrRun& run, std::int64_t columns, int parts, ComputeControl* control)
        : run_(run),
          control_(control),
          columns_(columns),
          parts_(parts),
          values_(static_cast<std::size_t>(parts)) {
        for (int k = 0; k < parts; ++k)
            values_[static_cast<std::size_t>(k)].assign(
                static_cast<std::size_t>((columns - k + parts - 1) / parts), 0.0);
    }

    // The terms of atoms 0 .. atoms - 1 in order: pairs, or angles.
    void sum(std::int64_t atoms, bool angles) {
        const NeighborList& list = run_.list;
        const std::int64_t entries = list.row_offsets[atoms];
        std::int64_t t = 0, p = 0;  // next atom (pairs) or entry (angles), and its atom
        while (angles ? p < entries : t < atoms) {
            units_.clear();
            std::int64_t listed = 0;
            while ((angles ? p < entries : t < atoms) && listed < kTermsPerChunk) {
                if (angles) {
                    while (list.row_offsets[t + 1] <= p) ++t;
                    const std::int64_t later = list.row_offsets[t + 1] - p - 1;
                    if (later > 0) units_.push_back(Unit{t, p, listed});
                    listed += later;
                    ++p;
                } else {
                    units_.push_back(Unit{t, 0, listed});
                    listed += list.row_offsets[t + 1] - list.row_offsets[t];
                    ++t;
                }
            }
            if (terms_.size() < static_cast<std::size_t>(listed))
                terms_.resize(static_cast<std::size_t>(listed));
            counts_.resize(units_.size());
            list_terms(angles);
            add_terms();
        }
    }

    void write(double* row) const {
        for (std::int64_t c = 0; c < columns_; ++c)
            row[c] = values_[static_cast<std::size_t>(c % parts_)][static_cast<std::size_t>(c / parts_)];
    }

private:
    // Terms listed per chunk at most (apart from one unit larger than this).
    static constexpr std::int64_t kTermsPerChunk = std::int64_t{1} << 18;
    static constexpr std::size_t kUnitsPerPoll = 256;

    struct Unit {
        std::int64_t atom, entry;  // entry: the first side of the angles
        std::int64_t first;        // its stretch of the buffer
    };
    struct Term {
        std::int64_t block;
        double value, weight;
    };

    void list_terms(bool angles) {
        parallel_units(
            static_cast<std::int64_t>(units_.size()), parts_, control_, false,
            [&](std::int64_t u) {
                const Unit& unit = units_[static_cast<std::size_t>(u)];
                Term* out = terms_.data() + unit.first;
                std::int64_t n = 0;
                auto add = [&](std::int64_t b, double v, double w) {
                    if (mbtr_gaussian_reaches_grid(v, w, run_.o)) out[n++] = Term{b, v, w};
                };
                if (angles) {
                    throw_if_cancelled(control_);
                    run_.global_angles_from(unit.atom, unit.entry, add);
                } else {
                    run_.global_pairs(unit.atom, add);
                }
                counts_[static_cast<std::size_t>(u)] = n;
            })
            .rethrow(control_);
    }

    void add_terms() {
        parallel_units(parts_, parts_, control_, false, [&](std::int64_t k) {
            double* values = values_[static_cast<std::size_t>(k)].data();
            for (std::size_t u = 0; u < units_.size(); ++u) {
                if (u % kUnitsPerPoll == 0) throw_if_cancelled(control_);
                const Term* term = terms_.data() + units_[u].first;
                CancelPoll poll(control_);  // one unit can hold millions of terms
                for (std::int64_t j = 0; j < counts_[u]; ++j, ++term) {
                    poll.step();
                    const std::int64_t start = term->block * run_.n;
                    // The first bin of the block in column class k.
                    const std::int64_t first = ((k - start % parts_) % parts_ + parts_) % parts_;
                    mbtr_gaussian_bins(term->value, term->weight, run_.o, first, parts_,
                                       [&](std::int64_t i, double product) {
                                           double& value = values[(start + i) / parts_];
                                           value = product + value;
                                       });
                }
            }
        }).rethrow(control_);
    }

    const MbtrRun& run_;
    ComputeControl* control_;
    std::int64_t columns_;
    int parts_;
    std::vector<std::vector<double>> values_;
    std::vector<Unit> units_;
    std::vector<Term> terms_;
    std::vector<std::int64_t> counts_;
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
    // Rows are zeroed by the structures that fill them, so only the atom rows
    // of a batch without structures are cleared here.
    if (batch.n_structures == 0) zero_result(out, rows * C, 0, &token);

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
    const bool angles = o.geometry == MbtrGeometry::angle || o.geometry == MbtrGeometry::cosine;
    // With more than one thread, a lone structure's row of pairs or angles is
    // summed in its end hook on every thread, each value in the order of one.
    const int threads = resolve_thread_count(0);
    const bool split_row = !o.local && (pairs || angles) && threads > 1;
    const LoneAtoms lone = atom_rows   ? LoneAtoms::kOnTheThreads
                           : split_row ? LoneAtoms::kInTheEnd
                                       : LoneAtoms::kInOrder;
    const MbtrThread prototype{
        NeighborList{}, std::vector<std::int64_t>(static_cast<std::size_t>(with_volume ? s : 0))};
    const std::vector<std::int64_t> no_counts;
    auto zero_row = [&](std::int64_t r) { std::fill(out + r * C, out + (r + 1) * C, 0.0); };

    // Each row is zeroed by the structure or atom that fills it; a structure
    // is counted when all its atoms ran, one that meets a cancel is not.
    run_structures(
        batch, 0, &token,
        DriverRules(StructureCount::kCompleted, lone),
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
            if (work.row != nullptr) run.global_terms(work.row, t);
        },
        [&](const MbtrStructure& work, const StructureStep& step, PerThread<MbtrThread>&) {
            if (work.row == nullptr) return;
            if (step.atoms_in_end) {
                SplitRow split(work.run, C, threads, control);
                split.sum(step.n_atoms, angles);
                split.write(work.row);
            }
            mbtr_normalize(work.row, C, o, step.n_atoms, *work.counts, work.volume);
        });
}

}  // namespace korvane
