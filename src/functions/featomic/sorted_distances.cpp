#include "functions/featomic/sorted_distances.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "core/neighbors.hpp"
#include "core/parallel.hpp"
#include "core/per_thread.hpp"
#include "core/species.hpp"
#include "core/structure_driver.hpp"
#include "functions/featomic/featomic_neighbor_list.hpp"

namespace korvane {

namespace {

// Columns k = 0 .. max_neighbors - 1: the k-th distance, the cutoff once the
// list is exhausted, zero when the list is empty.
void write_block(const std::vector<double>& sorted, std::int32_t max_neighbors, double cutoff,
                 double* out) {
    if (sorted.empty()) {
        std::fill(out, out + max_neighbors, 0.0);
        return;
    }
    for (std::int32_t k = 0; k < max_neighbors; ++k)
        out[k] = static_cast<std::size_t>(k) < sorted.size() ? sorted[static_cast<std::size_t>(k)]
                                                              : cutoff;
}

}  // namespace

std::int64_t sorted_distances_width(std::int64_t species_count, std::int32_t max_neighbors,
                                    bool separate_neighbor_types) {
    return separate_neighbor_types ? species_count * static_cast<std::int64_t>(max_neighbors)
                                   : static_cast<std::int64_t>(max_neighbors);
}

void compute_sorted_distances(const StructureBatch& batch, const FeatomicParameters& params,
                              std::int32_t max_neighbors, bool separate_neighbor_types,
                              double* result, ComputeControl& control) {
    validate_featomic_parameters(params);
    check_featomic_offsets(batch);
    check_batch_species(batch, params.species);
    if (max_neighbors < 1) throw std::invalid_argument("max_neighbors must be positive");
    control.reset(batch.n_structures);
    const SpeciesColumnMap columns = build_species_column_map(params.species);
    const std::size_t n_species = params.species.size();
    const auto width = static_cast<std::size_t>(
        sorted_distances_width(static_cast<std::int64_t>(n_species), max_neighbors,
                               separate_neighbor_types));
    // Every atom of a structure writes its whole row, so only a batch without
    // structures has rows to clear.
    if (batch.n_structures == 0)
        zero_result(result, batch.n_atoms * static_cast<std::int64_t>(width), params.num_threads,
                    &control);
    // The whole batch is checked here, where a search of it would fail; each
    // structure's search is then set up once and asked atom by atom.
    check_neighbor_search(batch, params.cutoff);

    // One set of lists per thread, cleared per centre, and the centre's
    // neighbour row: no allocation per pair.
    struct Worker {
        std::vector<std::vector<double>> lists;
        std::vector<double> merged;
        NeighborList row;
    };
    Worker prototype;
    prototype.lists.resize(n_species);
    // Centre c of the one-structure view `structure`, whose row `list` holds.
    auto centre = [&](Worker& local, const NeighborList& list, const StructureBatch& structure,
                      std::int64_t c, double* out) {
        std::vector<std::vector<double>>& lists = local.lists;
        std::vector<double>& merged = local.merged;
        for (auto& l : lists) l.clear();
        const auto row = static_cast<std::size_t>(c);
        for (std::int64_t e = list.row_offsets[row]; e < list.row_offsets[row + 1]; ++e) {
            const auto p = static_cast<std::size_t>(e);
            if (is_self_entry(list, c, p)) continue;
            const std::uint64_t t = columns.find(structure.numbers[list.neighbors[p]])->second;
            lists[t].push_back(std::sqrt(std::max(list.squared_distances[p], 0.0)));
        }
        if (separate_neighbor_types) {
            for (std::size_t t = 0; t < n_species; ++t) {
                std::sort(lists[t].begin(), lists[t].end());
                write_block(lists[t], max_neighbors, params.cutoff,
                            out + t * static_cast<std::size_t>(max_neighbors));
            }
        } else {
            merged.clear();
            for (const auto& l : lists) merged.insert(merged.end(), l.begin(), l.end());
            std::sort(merged.begin(), merged.end());
            write_block(merged, max_neighbors, params.cutoff, out);
        }
    };
    // A structure counts once all its atoms are done with no cancel pending.
    run_structures(
        batch, params.num_threads, &control, StructureCount::kCompletedUncancelled, prototype,
        [&](const StructureStep& step, PerThread<Worker>&) {
            return batch_structure_search(step, params.cutoff, &control);
        },
        [&](const StructureSearch& search, Worker& local, const StructureStep& step,
            std::int64_t a) {
            search.row(a, true, local.row, &control);
            centre(local, local.row, *step.view, a,
                   result + static_cast<std::size_t>(step.first_atom + a) * width);
        },
        NoStructureEnd{});
}

}  // namespace korvane
