#pragma once
// The Gaussian-type-orbital radial basis of one angular channel, orthonormalised
// by the inverse square root of its overlap matrix, its radial integrals of a
// Gaussian atom density, and the per-thread cache of the bases of every channel.

#include <cstdint>
#include <vector>

namespace korvane {

class GtoRadialBasis {
public:
    // Builds every field; throws std::invalid_argument with the basis messages.
    GtoRadialBasis(std::int32_t radial_count, double radius, std::int32_t l);

    // The radial_count orthonormalised integrals of a Gaussian density of width
    // `density_width` centred at distance r >= 0, for channel l, into `out`;
    // `scratch` receives the integrals against the raw functions r^n exp(-b_n r^2).
    void integrals(double r, std::int32_t l, double density_width, std::vector<double>& out,
                   std::vector<double>& scratch) const;

    std::int32_t radial_count;
    double radius;
    std::int32_t l;
    std::vector<double> widths;      // sigma_n
    std::vector<double> exponents;   // b_n = 1 / (2 sigma_n^2)
    std::vector<double> gamma_half;  // Gamma((n + l + 3) / 2)
    std::vector<double> k_scale;     // sigma_n^(n+3) sqrt(2)^n
    double gamma_l;                  // Gamma(l + 3/2)
    std::vector<double> transform;   // row j, column k at j * N + k: (S^-1/2)_jk norm_j

    double transform_at(std::int32_t j, std::int32_t k) const {
        return transform[static_cast<std::size_t>(j) * static_cast<std::size_t>(radial_count) +
                         static_cast<std::size_t>(k)];
    }
};

// Bases for l = 0 .. max_angular, kept by one thread between calls and rebuilt
// when (max_radial, max_angular, radius) changes.
class GtoBasisCache {
public:
    const std::vector<GtoRadialBasis>& bases(std::int32_t max_radial, std::int32_t max_angular,
                                             double radius);

private:
    std::vector<GtoRadialBasis> bases_;
    std::int32_t max_radial_ = -1;
    std::int32_t max_angular_ = -1;
    double radius_ = 0.0;
};

// The bases for l = 0 .. max_angular, built afresh.
std::vector<GtoRadialBasis> build_gto_bases(std::int32_t max_radial, std::int32_t max_angular,
                                            double radius);

}  // namespace korvane
