#pragma once
// Periodic neighbour list of a batch in compressed-row form.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/batch.hpp"
#include "core/cell_list.hpp"
#include "core/control.hpp"
#include "core/reused_storage.hpp"
#include "core/uninitialised_allocator.hpp"

namespace korvane {

// Pair tables sized from a count and then written on the threads.
template <class T>
using PairArray = std::vector<T, UninitialisedAllocator<T>>;

// Its arrays draw on the searching thread's kept storage (ReusedArray).
struct NeighborList {
    double cutoff = 0.0;
    ReusedArray<std::int64_t> row_offsets;       // n_atoms + 1
    ReusedArray<std::int32_t> neighbors;         // batch index per pair
    ReusedArray<std::int32_t> shifts;            // 3 per pair, only with store_shifts
    ReusedArray<double> vectors;                 // 3 per pair: image - centre
    ReusedArray<double> squared_distances;       // 1 per pair
};

// Every atom is its own neighbour (zero shift, distance 0); pairs at exactly the
// cutoff are kept. num_threads 1 searches serially; any other value searches in
// parallel (0 or negative: all threads the runtime offers). The pair order of a
// row is fixed and does not depend on the thread count. Throws
// std::invalid_argument for a bad cutoff, bad offsets, a non-finite position
// (tested in that order, before the search), a singular cell or a search too
// large to index, and CancelledError when the control is cancelled.
NeighborList build_neighbor_list(const StructureBatch& batch, double cutoff,
                                 ComputeControl* control, int num_threads,
                                 bool home_image_first, bool store_shifts);

// The same search into `list`, whose vectors keep their capacity: a caller that
// searches structure after structure reuses one list's storage. After a throw
// the list holds partial contents.
void build_neighbor_list(const StructureBatch& batch, double cutoff, ComputeControl* control,
                         int num_threads, bool home_image_first, bool store_shifts,
                         NeighborList& list);

// The checks build_neighbor_list makes, in its order, the periodic-image
// count of every structure last, for a caller that searches the batch's
// structures one by one afterwards.
void check_neighbor_search(const StructureBatch& batch, double cutoff);

// The search of one structure set up once (its periodic images, binned), then
// asked centre by centre: a caller that uses each centre's row as soon as it is
// made holds no list of the whole structure. Each row is the row of that centre
// in build_neighbor_list's list, pair for pair and in the same order.
class StructureSearch {
public:
    // Structure 0 of `one_structure`, a batch of one structure that must
    // outlive the search. Checks and throws as build_neighbor_list does. Its
    // periodic images are made on up to num_threads threads (below 1: all);
    // a tiny cell has millions of them, so their making polls the control,
    // when there is one, and throws CancelledError.
    explicit StructureSearch(const StructureBatch& one_structure, double cutoff,
                             int num_threads = 1, ComputeControl* control = nullptr);
    // Without the checks, for a batch check_neighbor_search has passed.
    StructureSearch(const StructureBatch& one_structure, double cutoff, ComputeControl* control,
                    int num_threads, bool home_image_first);

    std::int64_t n_atoms() const { return n_; }

    // Writes the row of centre a (0 .. n_atoms - 1) into `row`, which keeps its
    // capacity: row.row_offsets[a] = 0 and row.row_offsets[a + 1] = its pair
    // count; the other rows are left unset. Neighbour indices are those of the
    // one-structure batch. A centre of a tiny cell has millions of pairs, so
    // the scan polls the control, when there is one, and throws CancelledError.
    void row(std::int64_t a, bool store_shifts, NeighborList& row,
             const ComputeControl* control = nullptr) const;

    // Visits the pairs of centre a in row order: visit(point, dx, dy, dz, d2).
    template <class Visit>
    void scan(std::int64_t a, Visit&& visit) const;

private:
    const double* positions_ = nullptr;  // the structure's first atom
    std::int64_t n_ = 0;
    double cutoff_ = 0.0;
    double cutoff2_ = 0.0;
    ImagePoints points_;  // in bin order
    std::optional<CellList> cells_;
};

template <class Visit>
void StructureSearch::scan(std::int64_t a, Visit&& visit) const {
    const double* r = positions_ + 3 * a;
    const CellList& cells = *cells_;
    const std::int32_t bx = cells.bin_along(0, r[0]);
    const std::int32_t by = cells.bin_along(1, r[1]);
    const std::int32_t bz = cells.bin_along(2, r[2]);
    const auto& nb = cells.bin_count;
    // Bins z-major, then y, then x; inside a bin in generation order.
    for (std::int32_t z = std::max(bz - 1, 0); z <= std::min(bz + 1, nb[2] - 1); ++z)
        for (std::int32_t y = std::max(by - 1, 0); y <= std::min(by + 1, nb[1] - 1); ++y)
            for (std::int32_t x = std::max(bx - 1, 0); x <= std::min(bx + 1, nb[0] - 1); ++x) {
                std::int32_t first = 0, last = 0;
                cells.bin_range(x, y, z, first, last);
                for (std::int32_t e = first; e < last; ++e) {
                    const ImagePoint& p = points_[static_cast<std::size_t>(e)];
                    const double dx = p.position[0] - r[0];
                    const double dy = p.position[1] - r[1];
                    const double dz = p.position[2] - r[2];
                    const double d2 = (dx * dx + dy * dy) + dz * dz;
                    if (d2 <= cutoff2_) visit(p, dx, dy, dz, d2);
                }
            }
}

// True for an atom's own entry in its row: the same atom at zero shift. The
// list must store shifts.
inline bool is_self_entry(const NeighborList& list, std::int64_t centre, std::int64_t pair) {
    return list.neighbors[pair] == centre && list.shifts[3 * pair] == 0 &&
           list.shifts[3 * pair + 1] == 0 && list.shifts[3 * pair + 2] == 0;
}

// The search's first check, for callers that search later (or never, for an
// empty batch): throws std::invalid_argument unless the cutoff is finite and
// positive.
void check_neighbor_cutoff(double cutoff);

}  // namespace korvane
