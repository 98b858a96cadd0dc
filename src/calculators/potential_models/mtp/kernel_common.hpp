#pragma once
// Helpers shared by the moment-tensor kernels.

#include <cstdint>
#include <vector>

#include "core/batch.hpp"
#include "core/neighbors.hpp"
#include "core/species.hpp"

namespace korvane::mtp_detail {

// The species position of every atom of the batch (all atoms are listed).
inline std::vector<std::int32_t> atom_species(const StructureBatch& batch,
                                              const SpeciesIndex& index) {
    std::vector<std::int32_t> out(static_cast<std::size_t>(batch.n_atoms));
    for (std::int64_t i = 0; i < batch.n_atoms; ++i) out[i] = index.at(batch.numbers[i]);
    return out;
}

// True for the self entry of an atom's neighbour row (same atom, zero shift).
inline bool is_self_entry(const NeighborList& list, std::int64_t centre, std::int64_t pair) {
    const std::int32_t* shift = list.shifts.data() + 3 * pair;
    return list.neighbors[pair] == centre && shift[0] == 0 && shift[1] == 0 && shift[2] == 0;
}

}  // namespace korvane::mtp_detail
