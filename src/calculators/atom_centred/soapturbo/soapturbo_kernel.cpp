/*
 * Turns one central atom's neighbour list into its output row. compute_soapturbo_atom zeroes the
 * coefficient buffer, then adds the atom itself, each neighbour through
 * accumulate_soapturbo_neighbor, and any centre Gaussian. It then forms the power spectrum,
 * compresses it through the call's map and normalises the row. Buffers live in a
 * SoapTurboWorkspace that size_for sized for the same call data, which is only read.
 */
#include "calculators/atom_centred/soapturbo/soapturbo_kernel.hpp"

#include <algorithm>
#include <cmath>

#include "core/cancel_poll.hpp"
#include "core/constants.hpp"

namespace korvane {

namespace {

std::size_t lm_count(const SoapTurboOptions& o) {
    const auto L = static_cast<std::size_t>(o.l_max) + 1;
    return L * (L + 1) / 2;
}

// Divides the row by its Euclidean norm unless that norm is below 1e-5.
void normalise_row(double* row, std::int64_t cols) {
    double sum = 0.0;
    for (std::int64_t g = 0; g < cols; ++g) sum += row[g] * row[g];
    const double norm = std::sqrt(sum);
    const double divisor = norm < 1e-5 ? 1.0 : norm;
    for (std::int64_t g = 0; g < cols; ++g) row[g] = row[g] / divisor;
}

}  // namespace

void SoapTurboWorkspace::size_for(const SoapTurboCallData& call) {
    const SoapTurboOptions& o = *call.options;
    const std::size_t n_lm = lm_count(o);
    // N is read from radial_offsets.back(), so the offsets must be filled before this call.
    const auto N = static_cast<std::size_t>(call.radial_offsets.back());
    coefficients.resize(2 * N * n_lm);
    spectrum.resize(static_cast<std::size_t>(call.full_count));
    radial.resize(static_cast<std::size_t>(call.max_alpha));
    angular.resize(2 * n_lm);
    radial_scratch.reserve(call.max_alpha);
    angular_scratch.reserve(o.l_max);
}

void accumulate_soapturbo_neighbor(const SoapTurboCallData& call, std::size_t u, double r,
                                   double dx, double dy, double dz, bool centre,
                                   SoapTurboWorkspace& ws) {
    const SoapTurboOptions& o = *call.options;
    const SoapTurboRadialBasis& basis = call.bases[u];
    double* R = ws.radial.data();
    double* A = ws.angular.data();
    soapturbo_radial_coefficients(basis, o, u, r, centre, R, ws.radial_scratch);
    soapturbo_angular_coefficients(o, u, r, dx, dy, dz, call.angular_norms, A, ws.angular_scratch);
    const std::size_t n_lm = lm_count(o);
    // Species u owns the rows radial_offsets[u] onward, one per radial function; row a gains the
    // angular factors times R[a] 4 pi.
    const auto first = static_cast<std::size_t>(call.radial_offsets[u]);
    for (std::int32_t a = 0; a < basis.alpha_max; ++a) {
        const double weight = R[a] * kFourPi;
        double* c = ws.coefficients.data() + 2 * (first + static_cast<std::size_t>(a)) * n_lm;
        for (std::size_t p = 0; p < n_lm; ++p) {
            c[2 * p] += A[2 * p] * weight;
            c[2 * p + 1] += A[2 * p + 1] * weight;
        }
    }
}

void soapturbo_power_spectrum(const SoapTurboCallData& call, const double* coefficients,
                              double* spectrum) {
    const SoapTurboOptions& o = *call.options;
    const std::size_t n_lm = lm_count(o);
    const std::int64_t N = call.radial_offsets.back();
    std::size_t out = 0;
    for (std::int64_t i = 0; i < N; ++i) {
        const double* ci = coefficients + 2 * static_cast<std::size_t>(i) * n_lm;
        for (std::int64_t j = i; j < N; ++j) {
            const double* cj = coefficients + 2 * static_cast<std::size_t>(j) * n_lm;
            // Off-diagonal pairs carry sqrt 2 because only i <= j is stored; the table holds only
            // m >= 0, and m > 0 is weighted 2, m = 0 weighted 1.
            const double pair = i != j ? 1.4142135623730951 : 1.0;
            const double w0 = 1.0 * pair, wm = 2.0 * pair;
            for (std::int32_t l = 0; l <= o.l_max; ++l) {
                const std::size_t base = static_cast<std::size_t>(l) * (static_cast<std::size_t>(l) + 1) / 2;
                double sum = 0.0;
                for (std::int32_t m = 0; m <= l; ++m) {
                    const std::size_t p = 2 * (base + static_cast<std::size_t>(m));
                    // ci[p] cj[p] + ci[p+1] cj[p+1] is the real part of ci times the conjugate of
                    // cj.
                    sum += (ci[p] * cj[p] + ci[p + 1] * cj[p + 1]) * (m == 0 ? w0 : wm);
                }
                // Entries come out i outer, then j, then l: N = 2 and l_max = 1 give 3 pairs x 2 =
                // 6 values, full_count.
                spectrum[out++] = sum;
            }
        }
    }
}

void compute_soapturbo_atom(const NeighborList& list, const std::int32_t* atom_species,
                            std::int64_t centre, const SoapTurboCallData& call, double* row,
                            std::int64_t cols, SoapTurboWorkspace& ws,
                            const ComputeControl* control) {
    const SoapTurboOptions& o = *call.options;
    const std::size_t n_lm = lm_count(o);
    const auto s = static_cast<std::size_t>(atom_species[centre]);
    std::fill(ws.coefficients.begin(), ws.coefficients.end(), 0.0);

    // The centre itself is added first at r = 0 with centre set, its direction defaulting to +z in
    // the angular factors.
    accumulate_soapturbo_neighbor(call, s, 0.0, 0.0, 0.0, 0.0, true, ws);
    CancelPoll poll(control);
    for (std::int64_t e = list.row_offsets[static_cast<std::size_t>(centre)];
         e < list.row_offsets[static_cast<std::size_t>(centre) + 1]; ++e) {
        poll.step();
        const auto pair = static_cast<std::size_t>(e);
        if (is_self_entry(list, centre, e)) continue;
        const auto u = static_cast<std::size_t>(atom_species[list.neighbors[pair]]);
        // The clamp keeps a slightly negative squared distance from producing a NaN root.
        const double r = std::sqrt(std::max(list.squared_distances[pair], 0.0));
        const double* v = list.vectors.data() + 3 * pair;
        accumulate_soapturbo_neighbor(call, u, r, v[0], v[1], v[2], false, ws);
    }

    // A centre Gaussian adds to the real part of slot (l, m) = (0, 0) of each radial row of the
    // centre's species.
    const std::vector<double>& g = call.centre_gaussian[s];
    if (!g.empty()) {
        const auto first = static_cast<std::size_t>(call.radial_offsets[s]);
        for (std::size_t a = 0; a < g.size(); ++a) ws.coefficients[2 * (first + a) * n_lm] += g[a];
    }

    soapturbo_power_spectrum(call, ws.coefficients.data(), ws.spectrum.data());
    apply_soapturbo_compression(*call.map, ws.spectrum.data(), row);
    normalise_row(row, cols);
}

}  // namespace korvane
