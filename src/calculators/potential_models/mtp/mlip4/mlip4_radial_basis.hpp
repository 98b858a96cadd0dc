#pragma once
// The four radial bases of MLIP-4 potentials: read once from the potential's
// radial_basis entry, evaluated once per neighbour pair by the kernel.

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "calculators/potential_models/mtp/mlip4/mlip4_json.hpp"

namespace korvane {

enum class Mtp4RadialKind : std::int32_t { Chebyshev, Cinf, Vdw, VdwDamped };

struct Mtp4RadialBasis {
    std::string class_name;
    std::int32_t basis_size = 0;   // K
    double mindist = 0.0;
    double maxdist = 0.0;
    double maxdist_sq = 0.0;
    double sq_threshold = 0.0;
    double cinf_exponent = 0.0;
    double cinf_prefactor = 0.0;
    std::vector<std::array<double, 3>> recurrence;  // (A, B, C) per row
    std::vector<double> vdw_damped_params;
    Mtp4RadialKind kind = Mtp4RadialKind::Chebyshev;
};

// Fills `basis` from the class name and the parameter object; throws
// invalid_argument on a bad value.
void read_radial_basis(Mtp4RadialBasis& basis, const std::string& class_name,
                       const JsonValue& params);

// Inverse square root of the integral of s^6 e^(2/(s-1)) over [0, 1].
constexpr double kVdwNormalisation = 102.29506754983308;

// The K values of one pair at squared distance r2 (0 < r2, sqrt(r2) <=
// maxdist), centre species si and neighbour species sj, into out[0 .. K-1].
inline void evaluate_radial_basis(const Mtp4RadialBasis& b, double r2, std::int64_t si,
                                  std::int64_t sj, double* out) {
    const std::int32_t K = b.basis_size;
    switch (b.kind) {
        case Mtp4RadialKind::Chebyshev: {
            if (r2 >= b.maxdist_sq) {
                for (std::int32_t k = 0; k < K; ++k) out[k] = 0.0;
                return;
            }
            const double d = std::sqrt(r2);
            const double x = ((d + d) - (b.maxdist + b.mindist)) / (b.maxdist - b.mindist);
            const double delta = d - b.maxdist;
            out[0] = delta * delta;
            if (K > 1) out[1] = (delta * x) * delta;
            for (std::int32_t k = 2; k < K; ++k) out[k] = (x + x) * out[k - 1] - out[k - 2];
            return;
        }
        case Mtp4RadialKind::Cinf: {
            if (r2 >= b.sq_threshold) {
                for (std::int32_t k = 0; k < K; ++k) out[k] = 0.0;
                return;
            }
            const double y = r2 / b.maxdist_sq;
            out[0] = std::exp(b.cinf_exponent / (1 - y)) * b.cinf_prefactor;
            for (std::int32_t k = 0; k + 1 < K; ++k) {
                const std::array<double, 3>& row = b.recurrence[static_cast<std::size_t>(k)];
                const double prev = k == 0 ? 0.0 : out[k - 1];
                out[k + 1] = ((y + row[1]) * out[k] + prev * row[2]) * row[0];
            }
            return;
        }
        case Mtp4RadialKind::Vdw: {
            const double m2 = b.mindist * b.mindist;
            for (std::int32_t k = 0; k < K; ++k) out[k] = 0.0;
            if (m2 * 1.02 >= r2) {
                out[0] = 2.5;
                return;
            }
            if (r2 >= b.maxdist_sq) return;
            const double s = m2 / r2;
            const double E = std::exp(1 / (s - 1));
            out[0] = std::pow(1 - E * 2.718281828459045, 3.0) * 2.5;
            if (K != 1) out[1] = ((s * s) * s) * E * kVdwNormalisation;
            for (std::int32_t k = 1; k + 1 < K; ++k) {
                const std::array<double, 3>& row = b.recurrence[static_cast<std::size_t>(k)];
                const double prev = k == 1 ? 0.0 : out[k - 1];
                out[k + 1] = ((s + row[1]) * out[k] + prev * row[2]) * row[0];
            }
            return;
        }
        case Mtp4RadialKind::VdwDamped: {
            const std::vector<double>& p = b.vdw_damped_params;
            const double R = (p[static_cast<std::size_t>(2 + sj)] +
                              p[static_cast<std::size_t>(2 + si)]) * p[0] + p[1];
            const double R2 = R * R;
            const double R6 = (R2 * R2) * R2;
            const double r6 = (r2 * r2) * r2;
            out[0] = 100 / (R6 + r6);
            if (K > 1) out[1] = 100 / (r2 * r6 + R6 * R2);
            return;
        }
    }
}

}  // namespace korvane
