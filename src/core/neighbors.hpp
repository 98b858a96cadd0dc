#pragma once
// Periodic neighbour list of a batch in compressed-row form.

#include <cstdint>
#include <vector>

#include "core/batch.hpp"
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
