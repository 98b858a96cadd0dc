#include "functions/matrices/sine_matrix.hpp"

#include <algorithm>
#include <cmath>

#include "core/constants.hpp"

namespace korvane {

namespace {

// The entry zz / |v| of two atoms whose |v| is at most 1e-14. Atoms this close
// directly (every fractional difference rounds to 0) get it from the sines
// scaled by the largest, t: |v| = t^2 |v'|, v' = sum_k (s_k / t)^2 a_k, so
// that neither the squares nor |v'| underflow; 0 when they coincide (t = 0).
// Atoms about a lattice vector apart keep 0: their fractional differences lie
// within rounding of whole numbers. Kept out of line: the pair loop stays as
// lean as it is without it.
[[gnu::cold, gnu::noinline]] double close_pair_entry(double zz, const Cell& a, const Cell& b, double dx,
                        double dy, double dz) {
    double s[3], t = 0.0;
    for (int k = 0; k < 3; ++k) {
        const double f = (dx * b[k] + dy * b[3 + k]) + dz * b[6 + k];
        if (std::nearbyint(f) != 0.0) return 0.0;
        s[k] = std::sin(f * kPi);
        t = std::max(t, std::fabs(s[k]));
    }
    if (!(t > 0.0)) return 0.0;
    double v[3];
    for (int k = 0; k < 3; ++k) s[k] = (s[k] / t) * (s[k] / t);
    for (int c = 0; c < 3; ++c) v[c] = (s[0] * a[c] + s[1] * a[3 + c]) + s[2] * a[6 + c];
    const double length = std::sqrt((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]);
    return length > 0.0 ? ((zz / length) / t) / t : 0.0;
}

}  // namespace

double* sine_matrix(const StructureBatch& batch, std::int64_t structure, double exponent,
                    MatrixStorage& storage, ComputeControl* control) {
    const Cell a = cell_of(batch, structure);
    const Cell b = invert_cell(a);
    const StructureAtoms atoms = structure_atoms(batch, structure);
    const std::int64_t n = atoms.n;
    const std::int32_t* z = atoms.numbers;
    const double* r = atoms.positions;
    return matrix_by_rows(n, storage, control, [&](std::int64_t i, double* m) {
        const double zi = static_cast<double>(z[i]);
        for (std::int64_t j = 0; j < n; ++j) {
            const double dx = r[3 * i] - r[3 * j];
            const double dy = r[3 * i + 1] - r[3 * j + 1];
            const double dz = r[3 * i + 2] - r[3 * j + 2];
            double s2[3];
            for (int k = 0; k < 3; ++k) {
                const double f = (dx * b[k] + dy * b[3 + k]) + dz * b[6 + k];
                const double s = std::sin(f * kPi);
                s2[k] = s * s;
            }
            double v[3];
            for (int c = 0; c < 3; ++c)
                v[c] = (s2[0] * a[c] + s2[1] * a[3 + c]) + s2[2] * a[6 + c];
            const double length = std::sqrt((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2]);
            const double zz = static_cast<double>(z[j]) * zi;
            m[i * n + j] = length > 1e-14 ? zz / length : close_pair_entry(zz, a, b, dx, dy, dz);
        }
        m[i * n + i] = std::pow(zi, exponent) * 0.5;
    });
}

}  // namespace korvane
