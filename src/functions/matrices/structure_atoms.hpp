#pragma once
// The atoms of one structure of a checked batch, as the matrix builders read them.

#include <cstdint>

#include "core/batch.hpp"

namespace korvane {

struct StructureAtoms {
    std::int64_t n = 0;
    const std::int32_t* numbers = nullptr;
    const double* positions = nullptr;  // 3 per atom, as stored (not wrapped)
};

inline StructureAtoms structure_atoms(const StructureBatch& batch, std::int64_t structure) {
    const std::int64_t begin = batch.offsets[structure];
    return {batch.offsets[structure + 1] - begin, batch.numbers + begin,
            batch.positions + 3 * begin};
}

}  // namespace korvane
