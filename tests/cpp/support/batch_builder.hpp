#pragma once
// Owns the arrays of a small batch for the C++ tests and gives its view.

#include <array>
#include <cstdint>
#include <vector>

#include "core/batch.hpp"

namespace korvane::testing {

struct BatchBuilder {
    std::vector<std::int32_t> numbers;
    std::vector<double> positions;
    std::vector<double> cells;
    std::vector<std::int32_t> pbc;
    std::vector<std::int64_t> offsets{0};
    std::int64_t n_atoms_override = -2;  // -2: the length of `numbers`

    void add(const std::array<double, 9>& cell, const std::vector<std::array<double, 3>>& atoms,
             std::int32_t number = 1) {
        cells.insert(cells.end(), cell.begin(), cell.end());
        pbc.insert(pbc.end(), {1, 1, 1});
        for (const auto& r : atoms) {
            numbers.push_back(number);
            positions.insert(positions.end(), r.begin(), r.end());
        }
        offsets.push_back(static_cast<std::int64_t>(numbers.size()));
    }

    StructureBatch view() const {
        StructureBatch b;
        b.numbers = numbers.data();
        b.positions = positions.data();
        b.cells = cells.data();
        b.pbc = pbc.data();
        b.offsets = offsets.data();
        b.n_structures = static_cast<std::int64_t>(offsets.size()) - 1;
        b.n_atoms = n_atoms_override != -2 ? n_atoms_override
                                           : static_cast<std::int64_t>(numbers.size());
        return b;
    }
};

inline std::array<double, 9> cubic_cell(double a) { return {a, 0, 0, 0, a, 0, 0, 0, a}; }

}  // namespace korvane::testing
