/*
 * Checks keep_images_near_atoms, which drops each periodic image point with a non-zero shift
 * unless some atom lies strictly within the cutoff of it, against a scan of every atom. Image sets
 * come from shift boxes in the search's loop order. The filtered set must match in order and to
 * the bit for thread counts 1, 3 and 0, on skewed cells, at the cutoff within a few roundings, and
 * for sparse, distant and non-finite atoms; cancellation must throw. The last test runs
 * build_neighbor_list with home images first on several thread counts and into a reused list.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "core/cell_list.hpp"
#include "core/neighbors.hpp"
#include "support/batch_builder.hpp"

using namespace korvane;

namespace {

using Cell9 = std::array<double, 9>;

// The filter by definition: a point with a non-zero shift is kept when some
// atom passes the strict test, scanning every atom.
ImagePoints brute_force(const ImagePoints& points,
                                    const std::vector<double>& positions, double cutoff) {
    ImagePoints out;
    const std::size_t n = positions.size() / 3;
    for (const ImagePoint& p : points) {
        // Home points stay unconditionally. The scan stops at the first atom that passes, and a
        // NaN distance never passes the strict test.
        bool keep = p.shift[0] == 0 && p.shift[1] == 0 && p.shift[2] == 0;
        for (std::size_t i = 0; i < n && !keep; ++i) {
            const double dx = p.position[0] - positions[3 * i];
            const double dy = p.position[1] - positions[3 * i + 1];
            const double dz = p.position[2] - positions[3 * i + 2];
            keep = std::sqrt((dx * dx + dy * dy) + dz * dz) < cutoff;
        }
        if (keep) out.push_back(p);
    }
    return out;
}

// Images of every atom for shifts -range..range, in the search's loop order.
ImagePoints images(const std::vector<double>& positions, const Cell9& m, int range) {
    ImagePoints out;
    const std::size_t n = positions.size() / 3;
    // A range r yields (2r + 1)^3 points per atom, 27 for r = 1.
    for (int u = -range; u <= range; ++u)
        for (int v = -range; v <= range; ++v)
            for (int w = -range; w <= range; ++w)
                for (std::size_t i = 0; i < n; ++i) {
                    // Holds the atom index and the shift; the position is filled in below as the
                    // shift's combination of cell rows plus the atom.
                    ImagePoint p{static_cast<std::int32_t>(i), {u, v, w}, {}};
                    for (int j = 0; j < 3; ++j)
                        p.position[j] = ((u * m[j] + v * m[3 + j]) + w * m[6 + j]) + positions[3 * i + j];
                    out.push_back(p);
                }
    return out;
}

void expect_same_points(const ImagePoints& a, const ImagePoints& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t k = 0; k < a.size(); ++k) {
        EXPECT_EQ(a[k].atom, b[k].atom) << k;
        EXPECT_EQ(a[k].shift, b[k].shift) << k;
        // Positions are compared byte for byte, so NaN points match when their bits do, and -0
        // differs from +0.
        EXPECT_EQ(std::memcmp(a[k].position.data(), b[k].position.data(), sizeof(a[k].position)), 0) << k;
    }
}

// The linear filter on every thread count against the brute-force one.
void expect_matches_brute_force(const ImagePoints& points,
                                const std::vector<double>& positions, double cutoff) {
    const ImagePoints expected = brute_force(points, positions, cutoff);
    for (int threads : {1, 3, 0}) {
        // Each run filters a fresh copy in place, and the kept points must stay in their input
        // order.
        ImagePoints kept = points;
        keep_images_near_atoms(kept, positions.data(), static_cast<std::int64_t>(positions.size() / 3),
                               cutoff, threads, nullptr);
        SCOPED_TRACE(threads);
        expect_same_points(kept, expected);
    }
}

// Draws fractional coordinates uniform in [lo, hi) on each axis and maps them through the cell
// rows.
std::vector<double> random_atoms(std::mt19937& rng, const Cell9& m, int n, double lo, double hi) {
    std::uniform_real_distribution<double> frac(lo, hi);
    std::vector<double> r;
    for (int a = 0; a < n; ++a) {
        const double f[3] = {frac(rng), frac(rng), frac(rng)};
        for (int j = 0; j < 3; ++j) r.push_back((f[0] * m[j] + f[1] * m[3 + j]) + f[2] * m[6 + j]);
    }
    return r;
}

}  // namespace

TEST(HomeImageFilter, RandomTriclinicCellsMatchBruteForce) {
    std::mt19937 rng(17);
    const Cell9 cells[] = {
        {4.1, 0.0, 0.0, 1.3, 3.7, 0.0, -0.8, 0.9, 4.4},
        {6.0, 0.0, 0.0, 5.7, 1.1, 0.0, 5.2, 0.4, 0.9},  // strongly skewed, thin
        {9.0, 0.3, -0.2, -4.4, 7.9, 0.1, 0.6, -3.8, 8.3},
    };
    // Three cells, three cutoffs and two atom ranges give 18 sets, each with 125 shifts of 60
    // atoms.
    for (const Cell9& m : cells)
        for (double cutoff : {0.7, 2.9, 6.5}) {
            // Atoms inside the cell, and atoms up to two cells outside it.
            for (double lo : {0.0, -2.0}) {
                // hi = 1 - 1.5 lo gives [0, 1) for lo = 0 and [-2, 4) for lo = -2.
                const std::vector<double> atoms = random_atoms(rng, m, 60, lo, 1.0 - 1.5 * lo);
                SCOPED_TRACE(cutoff);
                expect_matches_brute_force(images(atoms, m, 2), atoms, cutoff);
            }
        }
}

TEST(HomeImageFilter, PointsAtTheCutoffWithinAFewRoundings) {
    // Points at cutoff (1 + k eps) of random atoms in random directions: the
    // kept set must follow the strict test exactly, at every bin boundary.
    std::mt19937 rng(5);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::uniform_real_distribution<double> coordinate(-7.0, 7.0);
    const double cutoff = 2.5;
    std::vector<double> atoms;
    for (int a = 0; a < 40; ++a)
        for (int j = 0; j < 3; ++j) atoms.push_back(coordinate(rng));
    ImagePoints points;
    const double eps = std::numeric_limits<double>::epsilon();
    for (int k = 0; k < 4000; ++k) {
        const std::size_t a = static_cast<std::size_t>(k % 40);
        double d[3] = {normal(rng), normal(rng), normal(rng)};
        if (k % 7 == 0) d[1] = d[2] = 0.0;  // along an axis: one coordinate at the cutoff
        const double norm = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        // k % 9 - 4 runs from -4 to 4, so reach is the cutoff moved by at most four units of
        // epsilon either way.
        const double reach = cutoff * (1.0 + static_cast<double>(k % 9 - 4) * eps);
        // A non-zero shift, so each point goes through the filter instead of being kept as a home
        // point.
        ImagePoint p{static_cast<std::int32_t>(a), {1, 0, 0}, {}};
        for (int j = 0; j < 3; ++j) p.position[j] = atoms[3 * a + j] + d[j] / norm * reach;
        points.push_back(p);
    }
    const ImagePoints expected = brute_force(points, atoms, cutoff);
    // Both the kept and the dropped sets must exceed 100 points, so each side of the boundary is
    // exercised.
    ASSERT_GT(expected.size(), 100u);
    ASSERT_LT(expected.size(), points.size() - 100);
    expect_matches_brute_force(points, atoms, cutoff);
}

TEST(HomeImageFilter, ExactlyAtTheCutoffIsDropped) {
    const std::vector<double> atoms{0.0, 0.0, 0.0};
    const ImagePoints points = images(atoms, korvane::testing::cubic_cell(3.0), 1);
    ImagePoints kept = points;
    keep_images_near_atoms(kept, atoms.data(), 1, 3.0, 1, nullptr);
    // One atom in a cubic cell of 3 with range 1 gives 27 points. The six face images sit exactly
    // 3 away and are dropped, which leaves the home point.
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].shift, (std::array<std::int32_t, 3>{0, 0, 0}));
    kept = points;
    keep_images_near_atoms(kept, atoms.data(), 1, std::nextafter(3.0, 4.0), 1, nullptr);
    // Just above 3 the six face images pass as well, giving 7 points; the edge images at about
    // 4.24 stay out.
    EXPECT_EQ(kept.size(), 7u);
    expect_matches_brute_force(points, atoms, 3.0);
}

TEST(HomeImageFilter, SparseFarAndNonFiniteAtoms) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Cell9 m{3.0, 0, 0, 0, 3.0, 0, 0.5, 0, 3.0};
    // Two clusters 10^6 apart with a small cutoff: far more bins than atoms.
    const std::vector<double> sparse{0, 0, 0, 1.1, 0.2, 0, 1e6, 0, 0, 1e6 + 0.9, 1, 1};
    expect_matches_brute_force(images(sparse, m, 1), sparse, 1.2);
    // Far from the origin, where coordinates are coarse.
    const std::vector<double> far{1e12, 1e12, 1e12, 1e12 + 1.5, 1e12, 1e12 + 2.0};
    expect_matches_brute_force(images(far, m, 1), far, 2.1);
    // Non-finite atoms keep nothing; non-finite points are kept only when home.
    const std::vector<double> odd{0, 0, 0, nan, 1, 1, inf, 0, 0, 1.0, -inf, 2.0};
    ImagePoints points = images(odd, m, 1);
    // The non-home NaN point is expected to go, and the home infinite point to stay.
    points.push_back(ImagePoint{0, {0, 1, 0}, {nan, 0.5, 0.5}});
    points.push_back(ImagePoint{0, {0, 0, 0}, {inf, 0.5, 0.5}});
    // With these atoms each point follows the strict test; with no atoms, as in the next call,
    // only the five home points may remain, four generated and one appended.
    expect_matches_brute_force(points, odd, 3.2);
    // No atoms: only the home points stay.
    expect_matches_brute_force(points, {}, 3.2);
    // A cutoff whose widened bins overflow falls back to the plain scan.
    expect_matches_brute_force(images(sparse, m, 1), sparse, std::numeric_limits<double>::max());
}

TEST(HomeImageFilter, CancelledControlThrows) {
    std::mt19937 rng(3);
    const Cell9 m{5.0, 0, 0, 0, 5.0, 0, 0, 0, 5.0};
    const std::vector<double> atoms = random_atoms(rng, m, 200, 0.0, 1.0);
    // The control is cancelled before the call, and both thread counts must throw.
    for (int threads : {1, 0}) {
        ComputeControl control;
        control.cancel();
        ImagePoints points = images(atoms, m, 1);
        EXPECT_THROW(keep_images_near_atoms(points, atoms.data(), 200, 4.0, threads, &control),
                     CancelledError);
    }
}

TEST(HomeImageFilter, HomeImagesFirstSearchIsTheSameOnEveryThreadCount) {
    std::mt19937 rng(8);
    const Cell9 m{7.2, 0, 0, 2.1, 6.4, 0, -1.3, 1.7, 6.9};
    const std::vector<double> r = random_atoms(rng, m, 300, -0.3, 1.3);
    korvane::testing::BatchBuilder s;
    std::vector<std::array<double, 3>> atoms;
    for (std::size_t i = 0; i < r.size(); i += 3) atoms.push_back({r[i], r[i + 1], r[i + 2]});
    s.add(m, atoms);
    // The fifth argument asks for home images first and the sixth for shifts; the one-thread list
    // is the reference.
    const NeighborList serial = build_neighbor_list(s.view(), 4.4, nullptr, 1, true, true);
    for (int threads : {2, 0}) {
        const NeighborList list = build_neighbor_list(s.view(), 4.4, nullptr, threads, true, true);
        EXPECT_EQ(list.row_offsets, serial.row_offsets);
        EXPECT_EQ(list.neighbors, serial.neighbors);
        EXPECT_EQ(list.shifts, serial.shifts);
        EXPECT_EQ(list.vectors, serial.vectors);
    }
    // The list reused for a second, smaller search holds that search alone.
    NeighborList reused = serial;
    korvane::testing::BatchBuilder one;
    one.add(korvane::testing::cubic_cell(3.0), {{0, 0, 0}});
    // Writes into an existing list, whose larger earlier content must be gone and whose cutoff
    // must become 3.5.
    build_neighbor_list(one.view(), 3.5, nullptr, 1, true, true, reused);
    const NeighborList fresh = build_neighbor_list(one.view(), 3.5, nullptr, 1, true, true);
    EXPECT_EQ(reused.row_offsets, fresh.row_offsets);
    EXPECT_EQ(reused.neighbors, fresh.neighbors);
    EXPECT_EQ(reused.shifts, fresh.shifts);
    EXPECT_EQ(reused.vectors, fresh.vectors);
    EXPECT_EQ(reused.squared_distances, fresh.squared_distances);
    EXPECT_EQ(reused.cutoff, 3.5);
}
