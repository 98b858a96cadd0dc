#include "functions/pyxtal/pyxtal_params.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/checked.hpp"
#include "functions/pyxtal/so3_radial_basis.hpp"
#include "functions/pyxtal/so4_bispectrum.hpp"
#include "functions/pyxtal/so4_u_array.hpp"

namespace korvane {

namespace {

constexpr std::int64_t kIndexLimit = std::numeric_limits<std::int32_t>::max();

// Bessel arguments 2 alpha r r_k stay below this, so sinh and cosh stay finite.
constexpr double kBesselArgumentLimit = 709.0;

// First refused kind-0 degree: the rows are checked against exact values up
// to 92, the largest degree the module ever accepted.
constexpr std::int32_t kSo3DegreeLimit = 93;

// The bispectrum is cubic in the neighbour weights: up to 1e90 even a million
// neighbours and every coupling sum stay far below DBL_MAX, while a weight
// beyond its cube root (about 5.6e102) overflows with one neighbour.
constexpr double kWeightScaleLimit = 1e90;

[[noreturn]] void refuse() { throw std::invalid_argument(kInvalidPyXtalParameters); }

std::int64_t mul(std::int64_t a, std::int64_t b) {
    return checked_mul(a, b, kInvalidPyXtalParameters);
}

std::int64_t add(std::int64_t a, std::int64_t b) {
    return checked_add(a, b, kInvalidPyXtalParameters);
}

std::int32_t index_size(std::int64_t n) {
    if (n < 0 || n > kIndexLimit) refuse();
    return static_cast<std::int32_t>(n);
}

bool fields_valid(const PyXtalParams& p) {
    for (const double v : {p.cutoff, p.alpha, p.rfac0, p.rmin0, p.rcutfac, p.weight_scale})
        if (!std::isfinite(v)) return false;
    if (p.cutoff <= 0.0 || p.l_max < 0 || p.n_max < 1 || p.alpha <= 0.0 || p.rfac0 <= 0.0 ||
        p.rmin0 < 0.0 || p.rcutfac <= 0.0 || std::fabs(p.weight_scale) > kWeightScaleLimit)
        return false;
    return !(p.kind == 3 && p.twojmax < 0);
}

PyXtalSizes sizes_of(const PyXtalParams& p, std::int64_t n_atoms) {
    PyXtalSizes s;
    if (p.kind == 0) {
        if (((p.alpha + p.alpha) * p.cutoff) * p.cutoff > kBesselArgumentLimit) refuse();
        if (p.l_max >= kSo3DegreeLimit) refuse();
        const std::int64_t n = p.n_max;
        const std::int64_t l = p.l_max;
        s.feature_count = mul(mul(l + 1, n + 1), n) / 2;
        const std::int64_t grid = index_size(so3_grid_size(n, l, p.cutoff, p.alpha));
        index_size(mul(n, grid));                                // radial table
        index_size(mul(100, mul(n, n)));                         // Jacobi rotations
        index_size(mul(mul(n, l + 1), add(mul(2, l), 1)));       // coefficients
        index_size(mul(grid, l + 1));                            // Bessel values
        index_size(mul(l + 1, l + 1));                           // harmonics
    } else {
        const std::int64_t jmax = pyxtal_jmax(p);
        if (jmax > kIndexLimit - 1) refuse();
        s.jmax = static_cast<std::int32_t>(jmax);
        index_size(so4_u_array_size(jmax));                      // one U array
        s.feature_count = bispectrum_triple_count(jmax, p.diagonal, p.kind == 3);
        if (s.feature_count < 0) refuse();
    }
    mul(mul(std::max<std::int64_t>(n_atoms, 0), s.feature_count),
        static_cast<std::int64_t>(sizeof(double)));              // result bytes
    return s;
}

}  // namespace

std::int64_t pyxtal_jmax(const PyXtalParams& p) {
    if (p.kind == 3) return std::max<std::int64_t>(p.twojmax, 0);
    return static_cast<std::int64_t>(p.l_max) * 2;
}

PyXtalSizes check_pyxtal_parameters(const PyXtalParams& p, std::int64_t n_atoms) {
    if (!fields_valid(p)) refuse();
    return sizes_of(p, n_atoms);
}

bool pyxtal_sizes(const PyXtalParams& p, std::int64_t n_atoms, PyXtalSizes& out) {
    try {
        out = check_pyxtal_parameters(p, n_atoms);
    } catch (const std::invalid_argument&) {
        return false;
    }
    return true;
}

std::int64_t pyxtal_feature_count(const PyXtalParams& p) {
    return check_pyxtal_parameters(p, 0).feature_count;
}

void check_pyxtal_neighbor_lists(const PyXtalParams& p, std::int64_t n_atoms) {
    const auto atoms = static_cast<std::size_t>(std::max<std::int64_t>(n_atoms, 0));
    if (!p.neighbor_weights.empty() && p.neighbor_weights.size() != atoms)
        throw std::invalid_argument("neighbor_weights must contain one value per atom");
    if (!p.neighbor_radii.empty()) {
        if (p.neighbor_radii.size() != atoms)
            throw std::invalid_argument("neighbor_radii must contain one value per atom");
        for (const double r : p.neighbor_radii)
            if (!std::isfinite(r) || r <= 0.0)
                throw std::invalid_argument("neighbor_radii must be finite and positive");
        const double rho = *std::min_element(p.neighbor_radii.begin(), p.neighbor_radii.end());
        if (p.rmin0 >= (rho + rho) * p.rcutfac)
            throw std::invalid_argument(
                "neighbor radii and rcutfac must define a cutoff larger than rmin0");
    } else if (p.rmin0 >= p.cutoff) {
        throw std::invalid_argument("cutoff must be larger than rmin0");
    }
    for (const double w : p.neighbor_weights)
        if (!std::isfinite(w)) throw std::invalid_argument("neighbor_weights must be finite");
    // The kinds that read the weights take them in place of weight_scale, so
    // they overflow the bispectrum as it would.
    if (p.kind != 0 && p.kind != 1)
        for (const double w : p.neighbor_weights)
            if (std::fabs(w) > kWeightScaleLimit) refuse();
}

}  // namespace korvane
