#include "calculators/atom_centred/c00ps/c00ps_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "core/checked.hpp"
#include "core/constants.hpp"
#include "core/per_thread.hpp"

namespace korvane {

namespace {

constexpr char kLayoutOverflow[] = "C00PS-MLFF feature count does not fit in 64 bits";
constexpr double kSqrtFourPi = 3.544907701811032;
constexpr double kEightPiSquared = 78.95683520871486;
constexpr double kNormFloor = 1e-20;

struct C00psNeighbor {
    double x, y, z, r;
    std::int64_t species;
};

// Per-thread scratch kept across atoms and calls; it grows, never shrinks.
struct C00psScratch {
    std::vector<C00psNeighbor> kept;
    std::vector<double> values;    // radial values per kept neighbour and degree
    std::vector<double> legendre;  // P_0 .. P_l_max of one pair angle
    std::vector<double> sums;      // per degree an h x h matrix of pair sums
};

std::int64_t triangle(std::int64_t h) {
    // h (h + 1) is even: halve the even factor first.
    return h % 2 == 0 ? checked_mul<std::overflow_error>(h / 2, h + 1, kLayoutOverflow)
                      : checked_mul<std::overflow_error>(h, (h + 1) / 2, kLayoutOverflow);
}

// Multiplies columns [begin, end) by `factor`.
void scale_columns(double* row, std::int64_t begin, std::int64_t end, double factor) {
    for (std::int64_t c = begin; c < end; ++c) row[c] = row[c] * factor;
}

// Scales columns [begin, end) to unit length unless their squared sum is
// not above 1e-20.
void normalise_columns(double* row, std::int64_t begin, std::int64_t end) {
    double s = 0.0;
    for (std::int64_t c = begin; c < end; ++c) s = s + row[c] * row[c];
    if (s > kNormFloor) scale_columns(row, begin, end, 1.0 / std::sqrt(s));
}

// Adds the products of neighbours k and p, at pair angle Legendre value `pl`,
// to the degree's sums, kept as a dense h x h matrix: entry (i, j) gets
// pl ((g_p[j] g_k[i]) f) for i = s_k c + n, j = s_p c + m. Only i <= j is
// read back; a same-species block also fills its lower half, which is cheaper
// than a ragged loop.
void add_pair_products(double* __restrict sums, const double* __restrict gk,
                       const double* __restrict gp, std::int64_t sk, std::int64_t sp,
                       std::int64_t c, std::int64_t h, double pl, double f) {
    double* __restrict block = sums + sk * c * h + sp * c;
    for (std::int64_t n = 0; n < c; ++n) {
        double* __restrict out = block + n * h;
        const double gkn = gk[n];
        for (std::int64_t m = 0; m < c; ++m) out[m] = out[m] + pl * ((gp[m] * gkn) * f);
    }
}

// A cancel is also polled per neighbour, since one atom of a tiny cell can have
// millions of neighbours: it throws CancelledError, which the atom loop
// records as a skipped unit.
void compute_atom(const C00psCallData& call, const NeighborList& nl,
                  const std::vector<std::int64_t>& atom_species, std::int64_t t, double* row,
                  C00psScratch& scratch, const ComputeControl* control) {
    const C00PSMlffOptions& o = *call.options;
    const C00psRadialBasis& basis = *call.basis;
    const C00psLayout& layout = *call.layout;
    std::fill(row, row + layout.cols, 0.0);

    // Neighbours at a positive distance: the atom itself and coincident images drop out.
    std::vector<C00psNeighbor>& kept = scratch.kept;
    kept.clear();
    for (std::int64_t q = nl.row_offsets[t]; q < nl.row_offsets[t + 1]; ++q) {
        const double d2 = nl.squared_distances[q];
        if (!(d2 > 1e-24)) continue;
        const double* v = &nl.vectors[3 * q];
        kept.push_back(C00psNeighbor{v[0], v[1], v[2], std::sqrt(d2),
                                     atom_species[static_cast<std::size_t>(nl.neighbors[q])]});
    }
    if (kept.empty()) return;
    const std::int64_t n_kept = static_cast<std::int64_t>(kept.size());

    // Radial function values, once per neighbour and degree; degree 0 also
    // feeds the radial block, divided by sqrt(4 pi).
    const std::int64_t per = call.values_per_neighbor;
    scratch.values.resize(static_cast<std::size_t>(n_kept * per));
    double* values = scratch.values.data();
    for (std::int64_t i = 0; i < n_kept; ++i) {
        throw_if_cancelled(control);
        const C00psNeighbor& nb = kept[static_cast<std::size_t>(i)];
        const double fc = c00ps_cutoff(o, nb.r);
        for (std::int64_t l = 0; l < call.degrees; ++l) {
            const auto degree = static_cast<std::int32_t>(l);
            const std::vector<double>& zeros = basis.zeros[static_cast<std::size_t>(l)];
            const std::vector<double>& norms = basis.norms[static_cast<std::size_t>(l)];
            const std::int64_t c = basis.counts[static_cast<std::size_t>(l)];
            double* g = values + i * per + call.value_offset[static_cast<std::size_t>(l)];
            for (std::int64_t k = 0; k < c; ++k) {
                const auto kk = static_cast<std::size_t>(k);
                const double J = spherical_bessel_j(degree, nb.r * zeros[kk] / o.r_cut);
                g[k] = fc * J / norms[kk];
            }
            if (l == 0 && o.include_radial)
                for (std::int64_t k = 0; k < c; ++k)
                    row[nb.species * c + k] = row[nb.species * c + k] + g[k] / kSqrtFourPi;
        }
    }
    if (o.include_radial && o.normalize_radial) normalise_columns(row, 0, layout.radial_cols);

    if (o.include_angular) {
        scratch.legendre.resize(static_cast<std::size_t>(o.l_max) + 1);
        double* legendre = scratch.legendre.data();
        scratch.sums.assign(static_cast<std::size_t>(call.sums_size), 0.0);
        double* sums = scratch.sums.data();
        // Pairs in order (k outer, p inner), so that every sum adds its terms
        // in that order.
        for (std::int64_t k = 0; k < n_kept; ++k) {
            throw_if_cancelled(control);
            const C00psNeighbor& a = kept[static_cast<std::size_t>(k)];
            for (std::int64_t p = 0; p < n_kept; ++p) {
                if (p == k && o.exclude_self_interaction) continue;
                const C00psNeighbor& b = kept[static_cast<std::size_t>(p)];
                if (a.species > b.species) continue;  // all its products lie below the diagonal
                double u = ((b.y * a.y + b.x * a.x) + b.z * a.z) / (b.r * a.r);
                if (!(u < 1.0))
                    u = 1.0;
                else if (u < -1.0)
                    u = -1.0;
                legendre_p_all(o.l_max, u, legendre);
                for (std::int64_t l = 0; l < call.degrees; ++l) {
                    const auto d = static_cast<std::size_t>(l);
                    const std::int64_t off = call.value_offset[d];
                    add_pair_products(sums + call.sums_offset[d], values + k * per + off,
                                      values + p * per + off, a.species, b.species,
                                      basis.counts[d], layout.block_size[d], legendre[d],
                                      call.pair_factor[d]);
                }
            }
        }
        // The upper triangles, row-major, times sqrt(8 pi^2 / (2l + 1)).
        for (std::int64_t l = 0; l < call.degrees; ++l) {
            const auto d = static_cast<std::size_t>(l);
            const std::int64_t h = layout.block_size[d];
            const double scale = call.degree_scale[d];
            const double* matrix = sums + call.sums_offset[d];
            double* out = row + layout.angular_start[d];
            for (std::int64_t i = 0; i < h; ++i)
                for (std::int64_t j = i; j < h; ++j) *out++ = matrix[i * h + j] * scale;
        }
        if (o.normalize_angular)
            normalise_columns(row, layout.radial_cols, layout.radial_cols + layout.angular_cols);
    }

    if (o.super_vector) {
        if (o.include_radial) scale_columns(row, 0, layout.radial_cols, std::sqrt(o.radial_weight));
        if (o.include_angular)
            scale_columns(row, layout.radial_cols, layout.cols, std::sqrt(o.angular_weight));
        normalise_columns(row, 0, layout.cols);
    }
}

}  // namespace

C00psLayout make_c00ps_layout(const C00PSMlffOptions& options,
                              const std::vector<std::int32_t>& counts) {
    C00psLayout layout;
    const auto n_species = static_cast<std::int64_t>(options.species.size());
    const std::size_t degrees = options.include_angular ? counts.size() : 1;
    for (std::size_t l = 0; l < degrees; ++l)
        layout.block_size.push_back(checked_mul<std::overflow_error>(n_species, counts[l],
                                                                     kLayoutOverflow));
    if (options.include_radial) layout.radial_cols = layout.block_size[0];
    if (options.include_angular) {
        for (std::size_t l = 0; l < degrees; ++l) {
            layout.angular_start.push_back(
                checked_add<std::overflow_error>(layout.radial_cols, layout.angular_cols,
                                                 kLayoutOverflow));
            layout.angular_cols = checked_add<std::overflow_error>(
                layout.angular_cols, triangle(layout.block_size[l]), kLayoutOverflow);
        }
    }
    layout.cols = checked_add<std::overflow_error>(layout.radial_cols, layout.angular_cols,
                                                   kLayoutOverflow);
    return layout;
}

C00psCallData make_c00ps_call_data(const C00PSMlffOptions& options, const C00psRadialBasis& basis,
                                   const C00psLayout& layout) {
    C00psCallData call;
    call.options = &options;
    call.basis = &basis;
    call.layout = &layout;
    call.species_index = build_species_index(options.species);
    call.degrees = options.include_angular ? static_cast<std::int64_t>(basis.counts.size()) : 1;
    for (std::int64_t l = 0; l < call.degrees; ++l) {
        call.value_offset.push_back(call.values_per_neighbor);
        if (options.include_angular) {
            const std::int64_t h = layout.block_size[static_cast<std::size_t>(l)];
            call.sums_offset.push_back(call.sums_size);
            call.sums_size = checked_add<std::overflow_error>(
                call.sums_size, checked_mul<std::overflow_error>(h, h, kLayoutOverflow),
                kLayoutOverflow);
        }
        call.values_per_neighbor += basis.counts[static_cast<std::size_t>(l)];
        const double two_l_plus_one = 2.0 * static_cast<double>(l) + 1.0;
        call.pair_factor.push_back(two_l_plus_one / kFourPi);
        call.degree_scale.push_back(std::sqrt(kEightPiSquared / two_l_plus_one));
    }
    return call;
}

std::vector<std::int64_t> c00ps_atom_species(const StructureBatch& view,
                                             const C00psCallData& call) {
    return species_positions<std::int64_t>(view, call.species_index);
}

void compute_c00ps_atom(const C00psCallData& call, const NeighborList& neighbors,
                        const std::vector<std::int64_t>& atom_species, std::int64_t t,
                        double* row, const ComputeControl* control) {
    compute_atom(call, neighbors, atom_species, t, row, thread_scratch<C00psScratch>(), control);
}

}  // namespace korvane
