#include "core/neighbors.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

#include "core/cancel_poll.hpp"
#include "core/cell_list.hpp"
#include "core/checked.hpp"
#include "core/parallel.hpp"

namespace korvane {

namespace {

const char* const kTooManyImages = "neighbor search needs too many periodic images";

// Shift ranges -n_k..n_k per axis. A pair within the cutoff needs shifts up to
// floor(|column k of the inverse| * cutoff + spread_k), spread_k the range of the
// atoms' fractional coordinates along k, so n_k = floor(|column k| * cutoff + 1)
// finds every pair of atoms spread over at most one cell. Only a structure that
// needs more (unwrapped positions) gets the range widened by its spread; atoms
// one cell apart within rounding keep n_k and so the pair order it gives.
std::array<std::int32_t, 3> image_counts(const StructureBatch& b, std::int64_t begin,
                                         std::int64_t n, const Cell& inv, double cutoff) {
    std::array<double, 3> lo{0, 0, 0}, hi{0, 0, 0};
    for (std::int64_t i = 0; i < n; ++i) {
        const double* r = b.positions + 3 * (begin + i);
        for (int k = 0; k < 3; ++k) {
            const double f = (r[0] * inv[k] + r[1] * inv[3 + k]) + r[2] * inv[6 + k];
            if (i == 0 || f < lo[k]) lo[k] = f;
            if (i == 0 || f > hi[k]) hi[k] = f;
        }
    }
    std::array<std::int32_t, 3> counts{};
    double images = static_cast<double>(n);
    for (int k = 0; k < 3; ++k) {
        const double length =
            std::sqrt((inv[k] * inv[k] + inv[3 + k] * inv[3 + k]) + inv[6 + k] * inv[6 + k]);
        double nk = std::floor(length * cutoff + 1.0);
        const double spread = hi[k] - lo[k];
        // The slack covers the rounding of the fractional coordinates and of
        // the column length, so no needed shift is missed.
        const double reach = length * cutoff + spread;
        if (spread > 1.0 && std::floor(reach + 1e-9 * (reach + 1.0)) > nk)
            nk = std::floor(reach + 1.0);
        if (!(nk >= 0.0 && nk < 1.0e9)) throw std::invalid_argument(kTooManyImages);
        counts[k] = static_cast<std::int32_t>(nk);
        images *= 2.0 * nk + 1.0;
    }
    if (!(images < static_cast<double>(std::numeric_limits<std::int32_t>::max())))
        throw std::invalid_argument(kTooManyImages);
    return counts;
}

void append_image_points(const StructureBatch& b, std::int64_t begin, std::int64_t n,
                         const Cell& m, const Cell& inv, std::int32_t u, std::int32_t v,
                         std::int32_t w, bool home_image_first, ImagePoints& out) {
    const bool zero = u == 0 && v == 0 && w == 0;
    if (!home_image_first || zero) {
        double t[3];
        for (int j = 0; j < 3; ++j) t[j] = (u * m[j] + v * m[3 + j]) + w * m[6 + j];
        for (std::int64_t i = 0; i < n; ++i) {
            const double* r = b.positions + 3 * (begin + i);
            out.push_back(ImagePoint{static_cast<std::int32_t>(begin + i),
                                     {u, v, w},
                                     {t[0] + r[0], t[1] + r[1], t[2] + r[2]}});
        }
        return;
    }
    for (std::int64_t i = 0; i < n; ++i) {
        const double* r = b.positions + 3 * (begin + i);
        double g[3];
        const std::int32_t s[3] = {u, v, w};
        for (int k = 0; k < 3; ++k)
            g[k] = ((r[0] * inv[k] + r[1] * inv[3 + k]) + r[2] * inv[6 + k]) - s[k];
        ImagePoint p{static_cast<std::int32_t>(begin + i), {-u, -v, -w}, {}};
        for (int j = 0; j < 3; ++j) p.position[j] = (g[0] * m[j] + g[1] * m[3 + j]) + g[2] * m[6 + j];
        out.push_back(p);
    }
}

// Per axis, the smallest and largest coordinate of the n atoms at `positions`.
struct AtomBox {
    std::array<double, 3> min, max;
};
AtomBox atom_box(const double* positions, std::int64_t n) {
    AtomBox box;
    for (int j = 0; j < 3; ++j) box.min[j] = box.max[j] = positions[j];
    for (std::int64_t i = 1; i < n; ++i)
        for (int j = 0; j < 3; ++j) {
            const double x = positions[3 * i + j];
            if (x < box.min[j]) box.min[j] = x;
            if (x > box.max[j]) box.max[j] = x;
        }
    return box;
}

// How far outside the atoms' box an image can still be paired. Any margin
// above cutoff * (1 + 3 eps) keeps every point that passes a centre's distance
// test: such a point lies within that of the box along each axis, and rounding
// the bounds is monotonic.
double reach_margin(double cutoff) { return 1.0625 * cutoff; }

// Candidate images per unit of a parallel generation; fewer than two units
// worth are tested on the calling thread: waking the threads would cost more
// than the tests.
constexpr std::size_t kCandidatesPerUnit = 8192;

// The images of every shift, but only those that can lie within the cutoff of
// some centre: points farther than a cutoff (and a sixteenth) outside the
// centres' bounding box along an axis are never paired. The bins are those of
// the full image set: its box follows from the atoms' bounding box, since
// rounding is monotonic (the smallest fl(t + r) over the atoms is
// fl(t + smallest r)). The kept points stay in generation order, so rows are
// exactly those of the full search. Many candidates are tested on up to
// num_threads threads, each unit a contiguous range of the generation order.
// Fills `out` (empty) with the points and `cells` with their bins. A tiny cell
// has millions of shifts, so the shifts poll the control (CancelPoll).
void make_reachable_images(const StructureBatch& b, std::int64_t begin, std::int64_t n,
                           const Cell& m, const std::array<std::int32_t, 3>& nk, double cutoff,
                           int num_threads, ComputeControl* control, ImagePoints& out,
                           std::optional<CellList>& cells) {
    const AtomBox box = atom_box(b.positions + 3 * begin, n);
    const std::array<double, 3>& rmin = box.min;
    const std::array<double, 3>& rmax = box.max;
    const double margin = reach_margin(cutoff);
    std::array<double, 3> lo{}, hi{};
    struct Shift {
        std::array<std::int32_t, 3> cells;
        std::array<double, 3> translation;
    };
    std::vector<Shift> reachable;
    bool first = true;
    CancelPoll poll(control);
    for (std::int32_t u = -nk[0]; u <= nk[0]; ++u)
        for (std::int32_t v = -nk[1]; v <= nk[1]; ++v)
            for (std::int32_t w = -nk[2]; w <= nk[2]; ++w) {
                poll.step();
                Shift shift{{u, v, w}, {}};
                bool reaches = true;
                for (int j = 0; j < 3; ++j) {
                    const double t = (u * m[j] + v * m[3 + j]) + w * m[6 + j];
                    shift.translation[j] = t;
                    const double low = t + rmin[j], high = t + rmax[j];
                    if (first || low < lo[j]) lo[j] = low;
                    if (first || high > hi[j]) hi[j] = high;
                    if (high < rmin[j] - margin || low > rmax[j] + margin) reaches = false;
                }
                first = false;
                if (reaches) reachable.push_back(shift);
            }
    cells.emplace(cutoff, lo, hi);
    const CellList& grid = *cells;
    const auto atoms = static_cast<std::size_t>(n);
    const std::size_t candidates = reachable.size() * atoms;
    // Writes the kept points of candidates [from, to), shift-major, with their
    // bins, from points[0] and keys[0]; returns how many were kept.
    auto generate = [&](std::size_t from, std::size_t to, ImagePoint* points,
                        std::int64_t* keys) {
        // Local copies: the stores of the points could otherwise alias them.
        std::array<double, 3> low, high;
        for (int j = 0; j < 3; ++j) {
            low[j] = rmin[j] - margin;
            high[j] = rmax[j] + margin;
        }
        const double* const first_position = b.positions + 3 * begin;
        const auto first_atom = static_cast<std::int32_t>(begin);
        std::size_t kept = 0;
        CancelPoll unit_poll(control);
        for (std::size_t c = from; c < to;) {
            unit_poll.step();
            const std::size_t s = c / atoms;
            const auto i_from = static_cast<std::int32_t>(c - s * atoms);
            const auto i_to = static_cast<std::int32_t>(std::min(to - s * atoms, atoms));
            c = s * atoms + static_cast<std::size_t>(i_to);
            const Shift shift = reachable[s];
            const auto& t = shift.translation;
            for (std::int32_t i = i_from; i < i_to; ++i) {
                const double* r = first_position + 3 * static_cast<std::ptrdiff_t>(i);
                const std::array<double, 3> p = {t[0] + r[0], t[1] + r[1], t[2] + r[2]};
                bool keep = true;
                for (int j = 0; j < 3; ++j)
                    if (p[j] < low[j] || p[j] > high[j]) keep = false;
                if (keep) {
                    points[kept] = ImagePoint{first_atom + i, shift.cells, p};
                    keys[kept] = grid.bin_key(p);
                    ++kept;
                }
            }
        }
        return kept;
    };
    // Room for every candidate: each unit writes its kept points from the
    // start of its own candidates, and the units are then closed up in order.
    out.resize(candidates);
    ReusedArray<std::int64_t> keys(candidates);
    const int team = num_threads == 1 ? 1 : resolve_thread_count(num_threads);
    const std::size_t units =
        team == 1 ? 1
                  : std::max<std::size_t>(1, std::min(static_cast<std::size_t>(2 * team),
                                                      candidates / kCandidatesPerUnit));
    auto unit_start = [&](std::size_t k) { return candidates * k / units; };
    std::vector<std::size_t> unit_kept(units, 0);
    parallel_for(static_cast<std::int64_t>(units), team, control, false, [&](std::int64_t u) {
        const auto k = static_cast<std::size_t>(u);
        unit_kept[k] = generate(unit_start(k), unit_start(k + 1), out.data() + unit_start(k),
                                keys.data() + unit_start(k));
    });
    std::size_t kept = unit_kept[0];
    for (std::size_t k = 1; k < units; ++k) {
        const std::size_t from = unit_start(k);
        if (kept < from) {
            std::copy(out.begin() + from, out.begin() + from + unit_kept[k], out.begin() + kept);
            std::copy(keys.begin() + from, keys.begin() + from + unit_kept[k], keys.begin() + kept);
        }
        kept += unit_kept[k];
    }
    out.resize(kept);
    cells->place(out.size(), keys.data(), control);
}

// Appends one pair to the end of `list`; `atom` is the neighbour's index there.
void append_pair(NeighborList& list, std::int32_t atom, const ImagePoint& p, double dx,
                 double dy, double dz, double d2, bool store_shifts) {
    list.neighbors.push_back(atom);
    if (store_shifts) list.shifts.insert(list.shifts.end(), p.shift.begin(), p.shift.end());
    list.vectors.push_back(dx);
    list.vectors.push_back(dy);
    list.vectors.push_back(dz);
    list.squared_distances.push_back(d2);
}

// The search of structure s into `out` (rows local to the structure, neighbour
// indices of the batch), whose vectors keep their capacity. `serial` runs the
// centres in order on this thread; otherwise two parallel passes (count, then
// fill at precomputed starts).
void search_structure(const StructureBatch& b, std::int64_t s, double cutoff,
                      ComputeControl* control, int num_threads, bool serial,
                      bool home_image_first, bool store_shifts, NeighborList& out) {
    const std::int64_t n = b.offsets[s + 1] - b.offsets[s];
    out.cutoff = cutoff;
    out.row_offsets.assign(static_cast<std::size_t>(n) + 1, 0);
    out.neighbors.clear();
    out.shifts.clear();
    out.vectors.clear();
    out.squared_distances.clear();
    if (n == 0) return;

    std::array<std::int64_t, 2> local_offsets{};
    const StructureBatch view = single_structure_view(b, s, local_offsets);
    const StructureSearch search(view, cutoff, control, serial ? 1 : num_threads,
                                 home_image_first);
    const auto first_atom = static_cast<std::int32_t>(b.offsets[s]);

    if (serial) {
        bool skipped = false;
        for (std::int64_t a = 0; a < n; ++a) {
            if (is_cancelled(control)) {
                skipped = true;
                continue;
            }
            out.row_offsets[static_cast<std::size_t>(a)] =
                static_cast<std::int64_t>(out.neighbors.size());
            CancelPoll poll(control);
            search.scan(a, [&](const ImagePoint& p, double dx, double dy, double dz, double d2) {
                poll.step();
                append_pair(out, first_atom + p.atom, p, dx, dy, dz, d2, store_shifts);
            });
            out.row_offsets[static_cast<std::size_t>(a) + 1] =
                static_cast<std::int64_t>(out.neighbors.size());
        }
        if (skipped || is_cancelled(control)) throw CancelledError();
        return;
    }

    // A unit skipped in either pass is remembered by the loop itself, so a reset
    // of the control from another thread cannot let pass 2 write past a slot.
    // Waking a thread costs more than searching a few hundred centres, so small
    // structures use fewer threads; the rows do not depend on the team size.
    const int team = static_cast<int>(
        std::max<std::int64_t>(1, std::min<std::int64_t>(resolve_thread_count(num_threads), n / 256)));
    ReusedArray<std::int64_t> counts(static_cast<std::size_t>(n), 0);
    parallel_for(n, team, control, false, [&](std::int64_t a) {
        std::int64_t c = 0;
        CancelPoll poll(control);
        search.scan(a, [&](const ImagePoint&, double, double, double, double) {
            poll.step();
            ++c;
        });
        counts[static_cast<std::size_t>(a)] = c;
    });
    for (std::int64_t a = 0; a < n; ++a)
        out.row_offsets[static_cast<std::size_t>(a) + 1] =
            out.row_offsets[static_cast<std::size_t>(a)] + counts[static_cast<std::size_t>(a)];
    const auto total = static_cast<std::size_t>(out.row_offsets[static_cast<std::size_t>(n)]);
    // Sized without zeroing: the fill pass writes every element, on the threads.
    throw_if_cancelled(control);
    out.neighbors.resize(total);
    out.squared_distances.resize(total);
    out.vectors.resize(3 * total);
    if (store_shifts) out.shifts.resize(3 * total);
    parallel_for(n, team, control, false, [&](std::int64_t a) {
        auto k = static_cast<std::size_t>(out.row_offsets[static_cast<std::size_t>(a)]);
        const auto end = static_cast<std::size_t>(out.row_offsets[static_cast<std::size_t>(a) + 1]);
        CancelPoll poll(control);
        search.scan(a, [&](const ImagePoint& p, double dx, double dy, double dz, double d2) {
            poll.step();
            if (k >= end) return;  // the count pass saw fewer pairs
            out.neighbors[k] = first_atom + p.atom;
            if (store_shifts) std::copy(p.shift.begin(), p.shift.end(), out.shifts.begin() + 3 * k);
            out.vectors[3 * k] = dx;
            out.vectors[3 * k + 1] = dy;
            out.vectors[3 * k + 2] = dz;
            out.squared_distances[k] = d2;
            ++k;
        });
    });
}

}  // namespace

void check_neighbor_cutoff(double cutoff) {
    if (!std::isfinite(cutoff) || cutoff <= 0.0)
        throw std::invalid_argument("neighbor cutoff must be finite and positive");
}

void check_neighbor_search(const StructureBatch& batch, double cutoff) {
    check_neighbor_cutoff(cutoff);
    check_batch_offsets(batch);
    if (batch.n_atoms >= std::numeric_limits<std::int32_t>::max())
        throw std::invalid_argument(kTooManyImages);
    // Before the search, after the cells as in the batch check: a NaN atom would
    // fall out of every neighbourhood and an infinite one would be reported as too
    // many images.
    for (std::int64_t s = 0; s < batch.n_structures; ++s) invert_cell(cell_of(batch, s));
    check_positions_finite(batch);
    // Last, structure by structure as the search meets them: a caller that
    // searches the structures later meets this failure before any starts.
    for (std::int64_t s = 0; s < batch.n_structures; ++s) {
        const std::int64_t n = batch.offsets[s + 1] - batch.offsets[s];
        if (n > 0) image_counts(batch, batch.offsets[s], n, invert_cell(cell_of(batch, s)), cutoff);
    }
}

namespace {
const StructureBatch& checked_for_search(const StructureBatch& batch, double cutoff) {
    check_neighbor_search(batch, cutoff);
    return batch;
}
}  // namespace

StructureSearch::StructureSearch(const StructureBatch& one_structure, double cutoff,
                                 int num_threads, ComputeControl* control)
    : StructureSearch(checked_for_search(one_structure, cutoff), cutoff, control, num_threads,
                      false) {}

StructureSearch::StructureSearch(const StructureBatch& b, double cutoff, ComputeControl* control,
                                 int num_threads, bool home_image_first) {
    const std::int64_t begin = b.offsets[0];
    n_ = b.offsets[1] - begin;
    positions_ = b.positions + 3 * begin;
    cutoff_ = cutoff;
    cutoff2_ = cutoff * cutoff;
    if (n_ == 0) {
        cells_.emplace(points_, cutoff);
        return;
    }
    const Cell m = cell_of(b, 0);
    const Cell inv = invert_cell(m);
    const std::array<std::int32_t, 3> nk = image_counts(b, begin, n_, inv, cutoff);
    ImagePoints points;
    if (!home_image_first) {
        make_reachable_images(b, begin, n_, m, nk, cutoff, num_threads, control, points, cells_);
    } else {
        points.reserve(static_cast<std::size_t>(n_) * (2 * nk[0] + 1) * (2 * nk[1] + 1) *
                       (2 * nk[2] + 1));
        append_image_points(b, begin, n_, m, inv, 0, 0, 0, true, points);
        // The other images only where they can lie within the cutoff of some
        // atom: inside the atoms' box widened by reach_margin.
        // keep_images_near_atoms drops the others anyway, so the kept points
        // and their order are the same; a tiny cell, whose images run to the
        // millions, holds about half as many.
        AtomBox reach = atom_box(positions_, n_);
        const double margin = reach_margin(cutoff);
        for (int j = 0; j < 3; ++j) {
            reach.min[j] = reach.min[j] - margin;
            reach.max[j] = reach.max[j] + margin;
        }
        CancelPoll poll(control);
        for (std::int32_t u = -nk[0]; u <= nk[0]; ++u)
            for (std::int32_t v = -nk[1]; v <= nk[1]; ++v)
                for (std::int32_t w = -nk[2]; w <= nk[2]; ++w) {
                    poll.step();
                    if (u == 0 && v == 0 && w == 0) continue;
                    const std::size_t from = points.size();
                    append_image_points(b, begin, n_, m, inv, u, v, w, true, points);
                    std::size_t kept = from;
                    for (std::size_t k = from; k < points.size(); ++k) {
                        const auto& r = points[k].position;
                        bool inside = true;
                        for (int j = 0; j < 3; ++j)
                            if (r[j] < reach.min[j] || r[j] > reach.max[j]) inside = false;
                        if (inside) points[kept++] = points[k];
                    }
                    points.resize(kept);
                }
        keep_images_near_atoms(points, positions_, n_, cutoff, num_threads, control);
        cells_.emplace(points, cutoff, control);
    }
    // Points in bin order, so that a bin's points are read contiguously.
    throw_if_cancelled(control);
    points_.reserve(points.size());
    CancelPoll poll(control);
    for (const std::int32_t p : cells_->point_indices) {
        poll.step();
        points_.push_back(points[static_cast<std::size_t>(p)]);
    }
}

void StructureSearch::row(std::int64_t a, bool store_shifts, NeighborList& row,
                          const ComputeControl* control) const {
    if (row.row_offsets.size() < static_cast<std::size_t>(n_) + 1)
        row.row_offsets.resize(static_cast<std::size_t>(n_) + 1);
    row.cutoff = cutoff_;
    row.neighbors.clear();
    row.shifts.clear();
    row.vectors.clear();
    row.squared_distances.clear();
    CancelPoll poll(control);
    scan(a, [&](const ImagePoint& p, double dx, double dy, double dz, double d2) {
        poll.step();
        append_pair(row, p.atom, p, dx, dy, dz, d2, store_shifts);
    });
    row.row_offsets[static_cast<std::size_t>(a)] = 0;
    row.row_offsets[static_cast<std::size_t>(a) + 1] =
        static_cast<std::int64_t>(row.neighbors.size());
}

void build_neighbor_list(const StructureBatch& batch, double cutoff, ComputeControl* control,
                         int num_threads, bool home_image_first, bool store_shifts,
                         NeighborList& list) {
    check_neighbor_search(batch, cutoff);

    if (batch.n_structures == 1) {
        search_structure(batch, 0, cutoff, control, num_threads, num_threads == 1,
                         home_image_first, store_shifts, list);
        return;
    }

    list.cutoff = cutoff;
    list.row_offsets.assign(static_cast<std::size_t>(batch.n_atoms) + 1, 0);
    list.neighbors.clear();
    list.shifts.clear();
    list.vectors.clear();
    list.squared_distances.clear();
    if (batch.n_structures == 0) return;

    std::vector<NeighborList> slots(static_cast<std::size_t>(batch.n_structures));
    parallel_for(batch.n_structures, num_threads, control, false, [&](std::int64_t s) {
        search_structure(batch, s, cutoff, control, 1, true, home_image_first, store_shifts,
                         slots[static_cast<std::size_t>(s)]);
    });

    std::size_t pairs = 0;
    for (const NeighborList& slot : slots) pairs += slot.neighbors.size();
    list.neighbors.reserve(pairs);
    list.squared_distances.reserve(pairs);
    list.vectors.reserve(3 * pairs);
    if (store_shifts) list.shifts.reserve(3 * pairs);
    for (std::int64_t s = 0; s < batch.n_structures; ++s) {
        const NeighborList& slot = slots[static_cast<std::size_t>(s)];
        const std::int64_t begin = batch.offsets[s];
        const std::int64_t n = batch.offsets[s + 1] - begin;
        for (std::int64_t a = 0; a < n; ++a) {
            const auto i = static_cast<std::size_t>(begin + a);
            list.row_offsets[i + 1] = list.row_offsets[i] +
                                      (slot.row_offsets[static_cast<std::size_t>(a) + 1] -
                                       slot.row_offsets[static_cast<std::size_t>(a)]);
        }
        list.neighbors.insert(list.neighbors.end(), slot.neighbors.begin(), slot.neighbors.end());
        if (store_shifts)
            list.shifts.insert(list.shifts.end(), slot.shifts.begin(), slot.shifts.end());
        list.vectors.insert(list.vectors.end(), slot.vectors.begin(), slot.vectors.end());
        list.squared_distances.insert(list.squared_distances.end(), slot.squared_distances.begin(),
                                      slot.squared_distances.end());
    }
}

NeighborList build_neighbor_list(const StructureBatch& batch, double cutoff,
                                 ComputeControl* control, int num_threads,
                                 bool home_image_first, bool store_shifts) {
    NeighborList list;
    build_neighbor_list(batch, cutoff, control, num_threads, home_image_first, store_shifts, list);
    return list;
}

}  // namespace korvane
