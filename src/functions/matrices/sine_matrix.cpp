#include "functions/matrices/sine_matrix.hpp"

#include <cmath>

#include "core/constants.hpp"

namespace korvane {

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
            m[i * n + j] = length > 1e-14 ? (static_cast<double>(z[j]) * zi) / length : 0.0;
        }
        m[i * n + i] = std::pow(zi, exponent) * 0.5;
    });
}

}  // namespace korvane
