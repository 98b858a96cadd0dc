/*
 * Computes one MLIP-2 moment-tensor feature row per atom. For each neighbour, a scaled Chebyshev
 * basis of the distance is turned into per-species-pair radial functions. These are multiplied by
 * powers of the neighbour's vector components and summed into the basic moments. Table-driven
 * products of moments are then formed, and chosen moments are copied into the row after a leading
 * 1. run_mlip2_mtp runs a neighbour search per structure at max_dist and fills each atom's row,
 * reusing per-thread scratch buffers across atoms.
 */
#include "calculators/potential_models/mtp/mlip2/mlip2_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "calculators/potential_models/mtp/kernel_common.hpp"
#include "core/cancel_poll.hpp"
#include "core/per_thread.hpp"
#include "core/structure_driver.hpp"

namespace korvane {

// Writes out[k] = T_k(a) (r - max)^2 scale, where a maps [min, max] onto [-1, 1]. Because the
// recurrence is linear, the common factor diff^2 rides along from the first two terms. For min =
// 0, max = 2 and r = 1, diff = -1 and a = 0, giving 1, 0, -1, 0, ... times scale. Every entry is 0
// at r = max, and n must be at least 1.
void chebyshev_radial_basis(double r, double min, double max, std::int32_t n, double scale,
                            double* out) {
    const double diff = r - max;
    out[0] = diff * diff;
    if (n > 1) {
        const double a = ((r + r) - (min + max)) / (max - min);
        out[1] = (a * diff) * diff;
        for (std::int32_t k = 2; k < n; ++k) out[k] = (a + a) * out[k - 1] - out[k - 2];
    }
    for (std::int32_t k = 0; k < n; ++k) out[k] = out[k] * scale;
}

// The largest total power ia + ib + ic over the basic rows, which sizes the power tables; it is 0
// when there are no rows.
std::int64_t mlip2_highest_level(const OfficialMtpModel& model) {
    std::int64_t level = 0;
    for (const MtpIndexRow& row : model.alpha_index_basic)
        level = std::max<std::int64_t>(
            level, static_cast<std::int64_t>(row[1]) + row[2] + static_cast<std::int64_t>(row[3]));
    return level;
}

namespace {

// One past the highest moment any table touches. Moments above it are never
// read, so a declared alpha_moments_count far beyond the tables costs nothing.
std::int64_t referenced_moments(const OfficialMtpModel& m) {
    // Starts at the basic row count because moment[j] is written for every basic row j.
    std::int64_t slots = static_cast<std::int64_t>(m.alpha_index_basic.size());
    for (const MtpIndexRow& row : m.alpha_index_times)
        slots = std::max<std::int64_t>({slots, row[0] + 1LL, row[1] + 1LL, row[3] + 1LL});
    for (const std::int32_t k : m.alpha_moment_mapping)
        slots = std::max<std::int64_t>(slots, k + 1LL);
    return slots;
}

// Per-thread buffers, reused by every atom the thread computes.
struct Mlip2Scratch {
    std::vector<double> moments;
    std::vector<double> radial;
    std::vector<double> funcs;
    std::vector<double> dist_powers;
    std::vector<double> coord_powers;  // (X, Y, Z) per power
};

using Mlip2Worker = RowWorker<Mlip2Scratch>;

struct Mlip2Inputs {
    std::int64_t feature_count;
    const OfficialMtpModel& model;
    std::int64_t level;
    std::int64_t moment_slots;  // moments the tables read or write
};

// The row of atom c of the structure whose atoms' species start at `species`;
// `list` holds c's row, neighbours numbered within the structure.
void compute_mlip2_atom(const Mlip2Inputs& in, Mlip2Scratch& scratch, const NeighborList& list,
                        const std::int32_t* species, std::int64_t c, double* row,
                        const ComputeControl* control) {
    const OfficialMtpModel& m = in.model;
    const std::int64_t S = m.species_count;
    const std::int32_t B = m.radial_basis_size;
    const std::int32_t P = m.radial_funcs_count;
    const bool repulsive = m.radial_basis_type == "RBChebyshev_repuls";
    const std::int64_t L = in.level;
    scratch.radial.resize(static_cast<std::size_t>(B));
    scratch.funcs.resize(static_cast<std::size_t>(P));
    scratch.dist_powers.resize(static_cast<std::size_t>(L + 1));
    scratch.coord_powers.resize(static_cast<std::size_t>(3 * (L + 1)));
    double* radial = scratch.radial.data();
    double* funcs = scratch.funcs.data();
    double* p = scratch.dist_powers.data();
    double* xyz = scratch.coord_powers.data();
    p[0] = 1.0;
    xyz[0] = xyz[1] = xyz[2] = 1.0;

    // Columns past 1 + mapping size stay zero.
    for (std::int64_t f = 0; f < in.feature_count; ++f) row[f] = 0.0;
    scratch.moments.assign(static_cast<std::size_t>(in.moment_slots), 0.0);
    double* moment = scratch.moments.data();
    const std::int64_t cs = species[c];
    // Polls for cancellation once per neighbour entry rather than once per atom.
    CancelPoll poll(control);  // an atom of a tiny cell has millions of neighbours
    for (std::int64_t e = list.row_offsets[c]; e < list.row_offsets[c + 1]; ++e) {
        poll.step();
        if (is_self_entry(list, c, e)) continue;
        const std::int64_t ns = species[list.neighbors[e]];
        // A NaN squared distance passes through std::max as NaN, then fails d > 0 and is skipped
        // along with zero and out-of-range distances.
        const double d = std::sqrt(std::max(list.squared_distances[e], 0.0));
        if (!(d > 0.0) || d > m.max_dist) continue;
        // With the repulsive basis, neighbours closer than min_dist are evaluated as if at
        // min_dist.
        const double r = repulsive ? std::max(m.min_dist, d) : d;
        chebyshev_radial_basis(r, m.min_dist, m.max_dist, B, m.scaling, radial);
        // Coefficients are laid out as [centre species][neighbour species][function mu][basis k].
        const double* coeffs = m.radial_coeffs.data() + ((S * cs + ns) * P) * B;
        for (std::int32_t mu = 0; mu < P; ++mu) {
            const double* block = coeffs + static_cast<std::int64_t>(mu) * B;
            double f = 0.0;
            for (std::int32_t k = 0; k < B; ++k) f += block[k] * radial[k];
            funcs[mu] = f;
        }
        const double* v = list.vectors.data() + 3 * e;
        // Entries 1..L of the distance and per-axis power tables are rebuilt for each neighbour;
        // entry 0 stays 1.
        for (std::int64_t j = 1; j <= L; ++j) {
            p[j] = d * p[j - 1];
            xyz[3 * j] = xyz[3 * (j - 1)] * v[0];
            xyz[3 * j + 1] = xyz[3 * (j - 1) + 1] * v[1];
            xyz[3 * j + 2] = xyz[3 * (j - 1) + 2] * v[2];
        }
        const std::size_t basic = m.alpha_index_basic.size();
        for (std::size_t j = 0; j < basic; ++j) {
            const MtpIndexRow& q = m.alpha_index_basic[j];
            // 64-bit: 3 x order overflows int32 for orders above 2^31 / 3.
            const std::int64_t ia = q[1], ib = q[2], ic = q[3];
            // Gives x^ia y^ib z^ic / d^(ia+ib+ic), the powers of the unit vector, times f_mu. For
            // example, ia = 1 with ib = ic = 0 gives (v[0] / d) f_mu.
            const double term =
                (((xyz[3 * ia] * xyz[3 * ib + 1]) * xyz[3 * ic + 2]) * funcs[q[0]]) /
                p[ia + ib + ic];
            moment[j] = term + moment[j];
        }
    }
    // Each row adds q2 * moment[q0] * moment[q1] into moment[q3], in table order, so a row may use
    // a product written by an earlier row.
    for (const MtpIndexRow& q : m.alpha_index_times)
        moment[q[3]] =
            ((static_cast<double>(q[2]) * moment[q[0]]) * moment[q[1]]) + moment[q[3]];
    row[0] = 1.0;
    for (std::size_t q = 0; q < m.alpha_moment_mapping.size(); ++q)
        row[1 + q] = moment[m.alpha_moment_mapping[q]];
}

}  // namespace

void run_mlip2_mtp(int num_threads, ComputeControl& control, const StructureBatch& batch,
                   double* result, std::int64_t feature_count, const OfficialMtpModel& model,
                   std::int64_t highest_level, const SpeciesIndex& species_index) {
    // Species positions for the whole batch; each structure reads from its step.first_atom offset.
    const std::vector<std::int32_t> species_of = mtp_detail::atom_species(batch, species_index);
    const Mlip2Inputs in{feature_count, model, highest_level, referenced_moments(model)};
    run_structures(
        batch, num_threads, &control, StructureCount::kStarted, Mlip2Worker{},
        [&](const StructureStep& step, PerThread<Mlip2Worker>&) {
            return batch_structure_search(step, model.max_dist, &control);
        },
        [&](const StructureSearch& search, Mlip2Worker& worker, const StructureStep& step,
            std::int64_t i) {
            // Fills the worker's own neighbour list with atom i's row; the result row sits at
            // (first_atom + i) * feature_count.
            search.row(i, true, worker.row, &control);
            compute_mlip2_atom(in, worker.kernel, worker.row, species_of.data() + step.first_atom,
                               i, result + (step.first_atom + i) * feature_count, &control);
        },
        NoStructureEnd{});
}

}  // namespace korvane
