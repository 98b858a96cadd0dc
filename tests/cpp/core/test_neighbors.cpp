/*
 * Checks build_neighbor_list, which for a batch of periodic structures lists, for each centre
 * atom, every neighbour image within the cutoff with its shift, vector and squared distance, with
 * rows delimited by row_offsets. Results are compared with brute force over wide shift boxes and
 * with a plain binned search that fixes the exact pair order. They are also compared across thread
 * counts and merged batches, and the test checks which inputs are refused. StructureSearch builds
 * the search once and answers one centre's row at a time, and must reproduce the list's rows. The
 * last test checks the size classes and per-thread reuse of the reused-storage allocator.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "core/neighbors.hpp"
#include "support/batch_builder.hpp"

using namespace korvane;

namespace {

using Structures = korvane::testing::BatchBuilder;

std::array<double, 9> cubic(double a) { return korvane::testing::cubic_cell(a); }

// Returns the shifts of one centre's row in stored order, three ints per pair.
std::vector<std::array<int, 3>> row_shifts(const NeighborList& list, std::size_t atom) {
    std::vector<std::array<int, 3>> out;
    for (auto k = list.row_offsets[atom]; k < list.row_offsets[atom + 1]; ++k)
        out.push_back({list.shifts[3 * k], list.shifts[3 * k + 1], list.shifts[3 * k + 2]});
    return out;
}

// Compares element by element for exact equality, so any change of pair order or of rounding
// fails.
void expect_identical(const NeighborList& a, const NeighborList& b) {
    EXPECT_EQ(a.row_offsets, b.row_offsets);
    EXPECT_EQ(a.neighbors, b.neighbors);
    EXPECT_EQ(a.shifts, b.shifts);
    ASSERT_EQ(a.vectors.size(), b.vectors.size());
    for (std::size_t i = 0; i < a.vectors.size(); ++i) EXPECT_EQ(a.vectors[i], b.vectors[i]);
    for (std::size_t i = 0; i < a.squared_distances.size(); ++i)
        EXPECT_EQ(a.squared_distances[i], b.squared_distances[i]);
}

using PairKey = std::tuple<int, int, int, int, int>;

// Every (centre, neighbour, shift) within the cutoff, by brute force over a wide shift box.
std::set<PairKey> brute_force(const Structures& s, double cutoff, int range) {
    // Keys are (centre, neighbour, u, v, w) with batch-wide atom indices. Every ordered pair of a
    // structure's atoms is tried, the self pair included at zero distance.
    std::set<PairKey> out;
    for (std::size_t st = 0; st + 1 < s.offsets.size(); ++st) {
        const double* m = s.cells.data() + 9 * st;
        for (auto i = s.offsets[st]; i < s.offsets[st + 1]; ++i)
            for (auto j = s.offsets[st]; j < s.offsets[st + 1]; ++j)
                for (int u = -range; u <= range; ++u)
                    for (int v = -range; v <= range; ++v)
                        for (int w = -range; w <= range; ++w) {
                            double d2 = 0;
                            for (int c = 0; c < 3; ++c) {
                                const double d = s.positions[3 * j + c] + u * m[c] + v * m[3 + c] +
                                                 w * m[6 + c] - s.positions[3 * i + c];
                                d2 += d * d;
                            }
                            // Pairs within a relative 1e-12 of the cutoff are left out here, so a
                            // match needs no pair that close to the boundary.
                            if (d2 <= cutoff * cutoff * (1 - 1e-12))
                                out.emplace(int(i), int(j), u, v, w);
                        }
    }
    return out;
}

// Flattens a list into the same keys; pair order is lost, so only membership is compared.
std::set<PairKey> as_set(const NeighborList& list) {
    std::set<PairKey> out;
    for (std::size_t i = 0; i + 1 < list.row_offsets.size(); ++i)
        for (auto k = list.row_offsets[i]; k < list.row_offsets[i + 1]; ++k)
            out.emplace(int(i), list.neighbors[k], list.shifts[3 * k], list.shifts[3 * k + 1],
                        list.shifts[3 * k + 2]);
    return out;
}

// Runs one serial search in plain order with shifts and returns the invalid_argument text, or an
// empty string when the search succeeds.
std::string error_of(const Structures& s, double cutoff) {
    try {
        build_neighbor_list(s.view(), cutoff, nullptr, 1, false, true);
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "";
}

// Draws fractional coordinates uniform in [0, spread) and maps them through a fixed triclinic
// cell; a spread above 1 puts atoms outside the home cell.
Structures random_triclinic(unsigned seed, int atoms, double spread = 1.0) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    Structures s;
    const std::array<double, 9> cell{4.1, 0.0, 0.0, 1.3, 3.7, 0.0, -0.8, 0.9, 4.4};
    std::vector<std::array<double, 3>> r;
    for (int a = 0; a < atoms; ++a) {
        const double f[3] = {spread * unit(rng), spread * unit(rng), spread * unit(rng)};
        r.push_back({f[0] * cell[0] + f[1] * cell[3] + f[2] * cell[6],
                     f[0] * cell[1] + f[1] * cell[4] + f[2] * cell[7],
                     f[0] * cell[2] + f[1] * cell[5] + f[2] * cell[8]});
    }
    s.add(cell, r);
    return s;
}

}  // namespace

TEST(NeighborList, SingleAtomRowOrder) {
    Structures s;
    s.add(cubic(3), {{0, 0, 0}});
    const NeighborList list = build_neighbor_list(s.view(), 3.5, nullptr, 1, false, true);
    // Cubic cell 3, cutoff 3.5: the six face images at distance 3 are in and the edge images at
    // about 4.24 are not. The plain order runs -z, -y, -x, self, +x, +y, +z, the z-major scan of
    // the bins around the centre.
    const std::vector<std::array<int, 3>> expected{{0, 0, -1}, {0, -1, 0}, {-1, 0, 0}, {0, 0, 0},
                                                   {1, 0, 0},  {0, 1, 0},  {0, 0, 1}};
    EXPECT_EQ(row_shifts(list, 0), expected);
    EXPECT_EQ(list.squared_distances, (ReusedArray<double>{9, 9, 9, 0, 9, 9, 9}));
    for (std::size_t k = 0; k < 7; ++k)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(list.vectors[3 * k + c], 3.0 * expected[k][c]);
}

TEST(NeighborList, HomeImageFirstOrder) {
    Structures s;
    s.add(cubic(3), {{0, 0, 0}});
    const NeighborList list = build_neighbor_list(s.view(), 3.5, nullptr, 1, true, true);
    // Compared with the plain order, the self pair and the positive shifts move ahead of the
    // negative ones.
    const std::vector<std::array<int, 3>> expected{{0, 0, 0},  {1, 0, 0},  {0, 1, 0}, {0, 0, 1},
                                                   {0, 0, -1}, {0, -1, 0}, {-1, 0, 0}};
    EXPECT_EQ(row_shifts(list, 0), expected);
}

TEST(NeighborList, CutoffIsInclusiveButHomeFilterIsStrict) {
    Structures s;
    s.add(cubic(3), {{0, 0, 0}});
    // At a cutoff of exactly 3 the face images count as neighbours, giving 7 pairs, but the home
    // filter's strict test drops them and leaves only the self pair.
    EXPECT_EQ(build_neighbor_list(s.view(), 3.0, nullptr, 1, false, true).neighbors.size(), 7u);
    EXPECT_EQ(build_neighbor_list(s.view(), 3.0, nullptr, 1, true, true).neighbors.size(), 1u);
}

TEST(NeighborList, AgreesWithBruteForceOnATriclinicCell) {
    const Structures s = random_triclinic(7, 9);
    const NeighborList list = build_neighbor_list(s.view(), 5.3, nullptr, 1, false, true);
    // Order is ignored here; pair order is checked against the plain search further down.
    EXPECT_EQ(as_set(list), brute_force(s, 5.3, 4));
    for (std::size_t k = 0; k < list.neighbors.size(); ++k) {
        const double* v = &list.vectors[3 * k];
        // Each squared distance must equal its vector's, summed with the same grouping, to the
        // bit.
        EXPECT_EQ(list.squared_distances[k], (v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]);
    }
}

TEST(NeighborList, UnwrappedAtomsKeepEveryNeighbour) {
    const Structures s = random_triclinic(11, 6, 3.5);  // fractional coordinates up to 3.5
    const NeighborList list = build_neighbor_list(s.view(), 4.0, nullptr, 1, false, true);
    // The brute force widens its shift range to 8 for these far atoms.
    EXPECT_EQ(as_set(list), brute_force(s, 4.0, 8));
}

namespace {

// The rows of one structure as the plain search gives them: shifts -n_k..n_k
// with n_k = floor(|column k of the inverse| cutoff + 1), the images of every
// shift in loop order, bins at least a cutoff wide over their box, and each
// centre's 27 bins scanned z-major with the points of a bin in generation order.
NeighborList plain_search(const Structures& s, double cutoff) {
    // Reads only the first cell and treats every atom as one structure.
    const Cell m{s.cells[0], s.cells[1], s.cells[2], s.cells[3], s.cells[4],
                 s.cells[5], s.cells[6], s.cells[7], s.cells[8]};
    const Cell inv = invert_cell(m);
    const int n = static_cast<int>(s.numbers.size());
    int nk[3];
    // Column k of the inverse is inv[k], inv[3 + k], inv[6 + k]. For a cubic cell of 3 and a
    // cutoff of 3.5 its norm is 1/3, so n_k = floor(3.5 / 3 + 1) = 2.
    for (int k = 0; k < 3; ++k)
        nk[k] = static_cast<int>(std::floor(
            std::sqrt((inv[k] * inv[k] + inv[3 + k] * inv[3 + k]) + inv[6 + k] * inv[6 + k]) * cutoff + 1.0));
    struct Point {
        int atom;
        std::array<int, 3> shift;
        std::array<double, 3> p;
    };
    std::vector<Point> points;
    // Points are made shift by shift, u outermost, with the images of every atom under one shift
    // kept together.
    for (int u = -nk[0]; u <= nk[0]; ++u)
        for (int v = -nk[1]; v <= nk[1]; ++v)
            for (int w = -nk[2]; w <= nk[2]; ++w) {
                double t[3];
                for (int j = 0; j < 3; ++j) t[j] = (u * m[j] + v * m[3 + j]) + w * m[6 + j];
                for (int i = 0; i < n; ++i)
                    points.push_back({i, {u, v, w},
                                      {t[0] + s.positions[3 * i], t[1] + s.positions[3 * i + 1],
                                       t[2] + s.positions[3 * i + 2]}});
            }
    double lo[3], hi[3], size[3];
    int count[3];
    for (int j = 0; j < 3; ++j) {
        lo[j] = std::numeric_limits<double>::infinity();
        hi[j] = -lo[j];
    }
    for (const Point& q : points)
        for (int j = 0; j < 3; ++j) {
            lo[j] = std::min(lo[j], q.p[j]);
            hi[j] = std::max(hi[j], q.p[j]);
        }
    // The box is padded by 1e-10 each way. count is the whole number of cutoffs in its extent, at
    // least 1, and size is at least a cutoff, so a pair within the cutoff lies at most one bin
    // apart on each axis. An extent of 10 with a cutoff of 3.3 gives 3 bins of about 3.33.
    for (int j = 0; j < 3; ++j) {
        lo[j] -= 1e-10;
        hi[j] += 1e-10;
        const double extent = hi[j] - lo[j];
        count[j] = std::max(1, static_cast<int>(extent / cutoff));
        size[j] = extent / count[j] > cutoff ? extent / count[j] : cutoff;
    }
    auto bin = [&](const std::array<double, 3>& p, int j) {
        // Clamped so that rounding at the box edges cannot leave the grid.
        return std::max(0, std::min(count[j] - 1, static_cast<int>((p[j] - lo[j]) / size[j])));
    };
    NeighborList list;
    list.row_offsets.assign(static_cast<std::size_t>(n) + 1, 0);
    for (int c = 0; c < n; ++c) {
        const std::array<double, 3> r{s.positions[3 * c], s.positions[3 * c + 1], s.positions[3 * c + 2]};
        const int b[3] = {bin(r, 0), bin(r, 1), bin(r, 2)};
        // Scans up to 27 bins, z outermost and x innermost, clipped at the grid's faces.
        for (int z = std::max(b[2] - 1, 0); z <= std::min(b[2] + 1, count[2] - 1); ++z)
            for (int y = std::max(b[1] - 1, 0); y <= std::min(b[1] + 1, count[1] - 1); ++y)
                for (int x = std::max(b[0] - 1, 0); x <= std::min(b[0] + 1, count[0] - 1); ++x)
                    for (const Point& q : points) {
                        // All points are rescanned for each bin, so each bin's points come out in
                        // generation order.
                        if (bin(q.p, 0) != x || bin(q.p, 1) != y || bin(q.p, 2) != z) continue;
                        const double d[3] = {q.p[0] - r[0], q.p[1] - r[1], q.p[2] - r[2]};
                        const double d2 = (d[0] * d[0] + d[1] * d[1]) + d[2] * d[2];
                        // The test is inclusive; a NaN distance fails it and is skipped.
                        if (!(d2 <= cutoff * cutoff)) continue;
                        list.neighbors.push_back(q.atom);
                        for (int j = 0; j < 3; ++j) {
                            list.shifts.push_back(q.shift[j]);
                            list.vectors.push_back(d[j]);
                        }
                        list.squared_distances.push_back(d2);
                    }
        list.row_offsets[c + 1] = static_cast<std::int64_t>(list.neighbors.size());
    }
    return list;
}

}  // namespace

TEST(NeighborList, AtomsOneCellApartWithinRoundingKeepThePlainOrder) {
    // A centred cell: atoms on the faces at fractional -0.5 and +0.5, whose
    // computed spread rounds just above one cell for some edges.
    Structures s;
    // Widens the first edge by 0.013 per step from 3.1 until the computed fractional spread of the
    // two face atoms rounds above 1; in exact arithmetic that spread is exactly 1. Only that cell
    // is added, and the loop then stops.
    double spread = 0.0;
    for (int i = 0; i < 200 && !(spread > 1.0); ++i) {
        const double a = 3.1 + 0.013 * i;
        const Cell cell{a, 0, 0, 0, 4.3, 0, 0, 0, 3.9};
        const Cell inv = invert_cell(cell);
        std::vector<std::array<double, 3>> atoms{{-0.5 * a, 0.7, 1.1}, {0.5 * a, -1.4, 0.2}};
        for (double f : {0.44, -0.37, 0.12, 0.29, -0.05, 0.41, -0.22})
            atoms.push_back({f * a, 3.1 * f + 0.4, 0.3 - 2.7 * f});
        double lo = 0.0, hi = 0.0;
        for (std::size_t k = 0; k < atoms.size(); ++k) {
            const auto& r = atoms[k];
            // Fractional coordinate along the first lattice vector: the position times column 0 of
            // the inverse.
            const double f = (r[0] * inv[0] + r[1] * inv[3]) + r[2] * inv[6];
            if (k == 0 || f < lo) lo = f;
            if (k == 0 || f > hi) hi = f;
        }
        spread = hi - lo;
        if (spread > 1.0) s.add(cell, atoms);
    }
    ASSERT_GT(spread, 1.0);
    // The spread must exceed 1 only by rounding.
    ASSERT_LT(spread, 1.0 + 1e-12);
    const NeighborList plain = plain_search(s, 3.3);
    // The real search must keep the plain search's pairs and order on one thread and on two.
    for (int threads : {1, 2}) expect_identical(build_neighbor_list(s.view(), 3.3, nullptr, threads, false, true), plain);
}

TEST(NeighborList, ThreadCountsAndStructureLoopAreBitIdentical) {
    Structures one = random_triclinic(3, 40);
    const NeighborList serial = build_neighbor_list(one.view(), 4.5, nullptr, 1, false, true);
    // Thread counts 2, 0 and 5 must reproduce the serial list bit for bit.
    for (int threads : {2, 0, 5}) expect_identical(serial, build_neighbor_list(one.view(), 4.5, nullptr, threads, false, true));

    Structures many;
    // Structures of 13, 0 and 21 atoms are copied into one batch, so an empty structure sits
    // between two full ones.
    const Structures a = random_triclinic(5, 13), b = random_triclinic(6, 0), c = random_triclinic(9, 21);
    for (const Structures* part : {&a, &b, &c}) {
        std::vector<std::array<double, 3>> atoms;
        for (std::size_t i = 0; i < part->numbers.size(); ++i)
            atoms.push_back({part->positions[3 * i], part->positions[3 * i + 1], part->positions[3 * i + 2]});
        std::array<double, 9> cell;
        std::copy(part->cells.begin(), part->cells.end(), cell.begin());
        many.add(cell, atoms);
    }
    const NeighborList merged = build_neighbor_list(many.view(), 4.5, nullptr, 1, false, true);
    for (int threads : {2, 0}) expect_identical(merged, build_neighbor_list(many.view(), 4.5, nullptr, threads, false, true));

    // Structure 2's rows follow every pair of structure 0 and hold batch indices.
    const NeighborList last = build_neighbor_list(c.view(), 4.5, nullptr, 1, false, true);
    // Atoms 0 to 12 form structure 0 and structure 1 has none, so structure 2's rows start at
    // row_offsets[13] and its neighbour indices are raised by 13.
    const auto before = merged.row_offsets[13];
    ASSERT_EQ(merged.row_offsets.back() - before, last.row_offsets.back());
    for (std::size_t k = 0; k < last.neighbors.size(); ++k) {
        EXPECT_EQ(merged.neighbors[before + k], last.neighbors[k] + 13);
        EXPECT_EQ(merged.vectors[3 * (before + k)], last.vectors[3 * k]);
    }
}

TEST(NeighborList, ShiftsOnlyOnRequest) {
    const Structures s = random_triclinic(2, 5);
    const NeighborList with = build_neighbor_list(s.view(), 3.0, nullptr, 0, false, true);
    // The last flag set to false leaves shifts empty, and nothing else changes.
    const NeighborList without = build_neighbor_list(s.view(), 3.0, nullptr, 0, false, false);
    EXPECT_TRUE(without.shifts.empty());
    EXPECT_EQ(with.neighbors, without.neighbors);
    EXPECT_EQ(with.vectors, without.vectors);
}

TEST(NeighborList, Refusals) {
    Structures s;
    s.add(cubic(3), {{0, 0, 0}});
    // Zero, negative, infinite and NaN cutoffs share one message.
    for (double bad : {0.0, -1.0, double(INFINITY), double(NAN)})
        EXPECT_EQ(error_of(s, bad), "neighbor cutoff must be finite and positive");

    Structures singular;
    // The first two cell rows are parallel, so the determinant is 0, and the structure is refused
    // even though it has no atoms.
    singular.add({1, 0, 0, 2, 0, 0, 0, 0, 1}, {});
    EXPECT_EQ(error_of(singular, 1.0), "cell matrix is singular");

    Structures tiny;  // 1e-3 cell with a cutoff of 1e3: about 10^19 images
    tiny.add({1e-3, 0, 0, 0, 1e-3, 0, 0, 0, 1e3}, {{0, 0, 0}});
    EXPECT_EQ(error_of(tiny, 1e3), "neighbor search needs too many periodic images");

    Structures bad_offsets = random_triclinic(1, 3);
    // The offsets claim 5 atoms where 3 exist.
    bad_offsets.offsets = {0, 5};
    EXPECT_EQ(error_of(bad_offsets, 2.0), "offsets do not describe the flattened arrays");
    // An empty structure is added so a third offset is available, and then 3 followed by 2 breaks
    // the monotonic order.
    bad_offsets.add(cubic(3), {});
    bad_offsets.offsets = {0, 3, 2};
    EXPECT_EQ(error_of(bad_offsets, 2.0), "offsets must be monotonic");
}

TEST(NeighborList, EmptyBatchAndEmptyStructure) {
    Structures none;
    const StructureBatch b = none.view();
    const NeighborList list = build_neighbor_list(b, 2.0, nullptr, 0, false, true);
    // With no structures the list still has one row offset, 0.
    EXPECT_EQ(list.row_offsets, ReusedArray<std::int64_t>{0});
    EXPECT_TRUE(list.neighbors.empty());

    Structures empty;
    empty.add(cubic(1e-3), {});  // no atoms and a huge image count: nothing to search
    EXPECT_TRUE(build_neighbor_list(empty.view(), 10.0, nullptr, 1, false, true).neighbors.empty());
}

TEST(NeighborList, SmallMoleculeInAHugeBoxIsCheap) {
    Structures s;
    s.add(cubic(400), {{200, 200, 200}, {200.9, 200, 200}, {200, 200.9, 200}});
    const NeighborList list = build_neighbor_list(s.view(), 1.0, nullptr, 1, false, true);
    // Cutoff 1: atoms 1 and 2 are 0.9 from atom 0 but about 1.27 from each other, so the rows hold
    // 3, 2 and 2 pairs, self pairs included.
    EXPECT_EQ(list.row_offsets, (ReusedArray<std::int64_t>{0, 3, 5, 7}));
}

TEST(NeighborList, CancelledControlStopsEveryPath) {
    const Structures one = random_triclinic(4, 8);
    Structures two = random_triclinic(4, 8);
    // A second structure makes a multi-structure batch. With a cancelled control both batches must
    // throw on either thread count.
    two.add(cubic(5), {{0, 0, 0}});
    for (int threads : {1, 2}) {
        ComputeControl control;
        control.cancel();
        EXPECT_THROW(build_neighbor_list(one.view(), 3.0, &control, threads, false, true), CancelledError);
        EXPECT_THROW(build_neighbor_list(two.view(), 3.0, &control, threads, false, true), CancelledError);
    }
}

namespace {

// Every row asked of the search (reusing one row buffer, last centre first)
// matches the list's row pair for pair.
void expect_rows_of_list(const StructureSearch& search, const NeighborList& list) {
    NeighborList row;
    // Centres are asked last first with one reused row, so a longer earlier row must not leak into
    // a shorter later one.
    for (std::int64_t a = search.n_atoms() - 1; a >= 0; --a) {
        // The row comes back laid out as in a full list: row_offsets[a] is 0, row_offsets[a + 1]
        // is the count, and the pairs start at index 0.
        search.row(a, true, row);
        const auto first = list.row_offsets[a];
        const auto count = list.row_offsets[a + 1] - first;
        ASSERT_EQ(row.row_offsets[a], 0);
        ASSERT_EQ(row.row_offsets[a + 1], count);
        for (std::int64_t k = 0; k < count; ++k) {
            EXPECT_EQ(row.neighbors[k], list.neighbors[first + k]);
            for (int c = 0; c < 3; ++c) {
                EXPECT_EQ(row.shifts[3 * k + c], list.shifts[3 * (first + k) + c]);
                EXPECT_EQ(row.vectors[3 * k + c], list.vectors[3 * (first + k) + c]);
            }
            EXPECT_EQ(row.squared_distances[k], list.squared_distances[first + k]);
        }
    }
}

}  // namespace

// On a dense grid of bins and on a sparse one (a molecule in a large box).
TEST(StructureSearch, RowsAreThoseOfTheList) {
    Structures sparse;
    // Three close atoms plus one far atom in a cubic cell of 400 give a sparse grid of bins; the
    // other two structures are dense and unwrapped.
    sparse.add(cubic(400), {{200, 200, 200}, {200.9, 200, 200}, {200, 200.9, 200}, {20, 30, 40}});
    for (const Structures& s : {random_triclinic(3, 40), random_triclinic(11, 6, 3.5), sparse}) {
        const NeighborList list = build_neighbor_list(s.view(), 4.5, nullptr, 1, false, true);
        // Built once for the cutoff, after which every row is read from it.
        const StructureSearch search(s.view(), 4.5);
        ASSERT_EQ(search.n_atoms(), static_cast<std::int64_t>(s.numbers.size()));
        expect_rows_of_list(search, list);
    }
}

// Enough periodic images to make them on several threads, in units that split
// a shift's atoms: the rows are still those of the serial list.
TEST(StructureSearch, ImagesMadeOnSeveralThreadsGiveTheSameRows) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> coordinate(0.0, 33.0);
    // 1999 atoms go in a cubic cell of 33, and the third constructor argument sets the thread
    // count to 2, 5 and 0.
    std::vector<std::array<double, 3>> r(1999);
    for (auto& p : r) p = {coordinate(rng), coordinate(rng), coordinate(rng)};
    Structures s;
    s.add(cubic(33), r);
    const NeighborList list = build_neighbor_list(s.view(), 4.5, nullptr, 1, false, true);
    for (int threads : {2, 5, 0}) expect_rows_of_list(StructureSearch(s.view(), 4.5, threads), list);
}

TEST(StructureSearch, RefusesWhatTheListRefuses) {
    auto error_of_search = [](const Structures& s, double cutoff) -> std::string {
        try {
            StructureSearch search(s.view(), cutoff);
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
        return "";
    };
    Structures singular;
    singular.add({1, 0, 0, 2, 0, 0, 0, 0, 1}, {{0, 0, 0}});
    Structures tiny;
    tiny.add({1e-3, 0, 0, 0, 1e-3, 0, 0, 0, 1e3}, {{0, 0, 0}});
    Structures far;
    far.add(cubic(3), {{0, 0, 0}, {NAN, 0, 0}});
    // A singular cell, an image count too large, and a NaN position must each fail in the list,
    // and the search's constructor must report the same text.
    for (const auto& [s, cutoff] : {std::pair{&singular, 2.0}, {&tiny, 1e3}, {&far, 2.0}}) {
        EXPECT_NE(error_of(*s, cutoff), "");
        EXPECT_EQ(error_of_search(*s, cutoff), error_of(*s, cutoff));
    }
    // A NaN cutoff is refused by the constructor, as it is by the list.
    EXPECT_EQ(error_of_search(far, NAN), "neighbor cutoff must be finite and positive");
}

TEST(ReusedStorage, BlocksAreSizedByClassAndReusedByTheFreeingThread) {
    using detail::kSmallestKept;
    using detail::reused_block_bytes;
    EXPECT_EQ(reused_block_bytes(1000), 1000u);  // small requests are left alone
    for (std::size_t bytes : {kSmallestKept, kSmallestKept + 1, 3 * kSmallestKept + 17,
                              (std::size_t{1} << 30) - 5}) {
        // Each size is rounded up to a class at most one eighth plus one byte larger, and a class
        // size maps to itself.
        const std::size_t block = reused_block_bytes(bytes);
        EXPECT_GE(block, bytes);
        EXPECT_LE(block, bytes + bytes / 8 + 1);
        EXPECT_EQ(reused_block_bytes(block), block);
    }
    // A freed large block serves the next request of its class on this thread.
    const std::size_t bytes = 5 * kSmallestKept + 3;
    void* first = detail::allocate_reused(bytes);
    detail::free_reused(first, bytes);
    // Two bytes fewer fall in the same class, so the block just freed on this thread comes back.
    void* again = detail::allocate_reused(bytes - 2);
    EXPECT_EQ(again, first);
    detail::free_reused(again, bytes - 2);
    // A vector of the allocator keeps its elements through growth.
    ReusedArray<double> values;
    // 100000 doubles force repeated growth through the allocator, and the first and last values
    // must survive it.
    for (int i = 0; i < 100000; ++i) values.push_back(i * 0.5);
    EXPECT_EQ(values[99999], 99999 * 0.5);
    EXPECT_EQ(values[0], 0.0);
}
