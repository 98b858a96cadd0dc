/*
 * BatchBuilder keeps, in owned vectors, the atom numbers, flat xyz positions, nine-entry cells,
 * periodicity flags and cumulative atom offsets. add appends one fully periodic structure, and
 * view returns a StructureBatch of raw pointers into those vectors. The builder must therefore
 * outlive the view and stay unchanged while the view is used, since growing a vector can move its
 * storage. cubic_batch and n_atoms_override let a test give counts that disagree with each other.
 */
#pragma once
// Owns the arrays of a small batch for the C++ tests and gives its view.

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/batch.hpp"

namespace korvane::testing {

struct BatchBuilder {
    std::vector<std::int32_t> numbers;
    std::vector<double> positions;
    std::vector<double> cells;
    std::vector<std::int32_t> pbc;
    // The leading 0 lets structure i span offsets[i] up to offsets[i+1]; view reports
    // offsets.size() - 1 structures.
    std::vector<std::int64_t> offsets{0};
    // Any other value, including -1, is passed through to the view unchanged.
    std::int64_t n_atoms_override = -2;  // -2: the length of `numbers`

    void add(const std::array<double, 9>& cell, const std::vector<std::array<double, 3>>& atoms,
             std::int32_t number = 1) {
        cells.insert(cells.end(), cell.begin(), cell.end());
        pbc.insert(pbc.end(), {1, 1, 1});
        for (const auto& r : atoms) {
            numbers.push_back(number);
            positions.insert(positions.end(), r.begin(), r.end());
        }
        // The running total of atoms closes the structure just added.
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

// `offsets` as given, one cubic cell per structure and every atom at (0.5, 0.5, 0.5).
inline BatchBuilder cubic_batch(std::vector<std::int64_t> offsets, std::int64_t atoms) {
    BatchBuilder b;
    // One empty structure is added for each gap in offsets, giving cells and flags. offsets,
    // numbers and positions are then overwritten, so the atom count need not match. For example,
    // offsets {0, 2, 5} with 5 atoms gives two cells and 15 coordinates of 0.5.
    for (std::size_t i = 0; i + 1 < offsets.size(); ++i) b.add(cubic_cell(4), {});
    b.offsets = std::move(offsets);
    b.numbers.assign(static_cast<std::size_t>(atoms), 1);
    b.positions.assign(static_cast<std::size_t>(3 * atoms), 0.5);
    return b;
}

}  // namespace korvane::testing
