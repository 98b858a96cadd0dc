#include "calculators/potential_models/mtp/mlip4/mlip4_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "calculators/potential_models/mtp/kernel_common.hpp"
#include "core/per_thread.hpp"
#include "core/structure_driver.hpp"

namespace korvane {

namespace {

struct Mlip4Inputs {
    const StructureBatch& batch;
    double* result;
    std::int64_t feature_count;
    const CompiledMtp4ModelImpl& model;
    const NeighborList& neighbors;
    const std::vector<std::int32_t>& species_of;
    const std::vector<std::int32_t>& summed;  // basic moments with a z power of at most 1
};

// Buffers of the calling thread, kept between atoms and calls; each atom
// clears what it reads.
struct Mlip4Scratch {
    std::vector<double> basic;
    std::vector<double> radial;
    std::vector<double> funcs;
    std::vector<double> cache;
    std::vector<unsigned char> done;
};

void compute_mlip4_atom(const Mlip4Inputs& in, Mlip4Scratch& scratch, std::int64_t i) {
    const CompiledMtp4ModelImpl& m = in.model;
    const NeighborList& list = in.neighbors;
    const std::size_t n_nodes = m.nodes.size();
    const std::int64_t S = m.species_count;
    const std::int64_t F = m.radial_funcs_count;
    const std::int64_t K = m.radial_basis.basis_size;
    const std::size_t B = m.basic_moments.size();
    // Only the basic entries are read as basic values, and a cached value only
    // once its done flag is set: those two are what an atom must clear.
    scratch.basic.assign(B, 0.0);
    scratch.radial.resize(static_cast<std::size_t>(K));
    scratch.funcs.resize(static_cast<std::size_t>(F));
    scratch.cache.resize(n_nodes);
    scratch.done.assign(n_nodes, 0);
    double* basic = scratch.basic.data();
    double* t = scratch.radial.data();
    double* f = scratch.funcs.data();
    const std::int64_t si = in.species_of[i];
    const bool shifts = !list.shifts.empty();
    const double maxdist = m.radial_basis.maxdist;
    for (std::int64_t e = list.row_offsets[i]; e < list.row_offsets[i + 1]; ++e) {
        if (shifts && is_self_entry(list, i, e)) continue;
        const std::int64_t sj = in.species_of[list.neighbors[e]];
        if (sj < 0) continue;
        const double r2 = list.squared_distances[e];
        const double d = std::sqrt(std::max(0.0, r2));
        if (!(d > 0.0) || d > maxdist) continue;
        evaluate_radial_basis(m.radial_basis, r2, si, sj, t);
        const double* p = m.params.data() + ((si * S + sj) * F) * K;
        for (std::int64_t mu = 0; mu < F; ++mu) {
            double sum = 0.0;
            for (std::int64_t k = 0; k < K; ++k) sum = sum + (p[mu * K + k] * t[k]) * m.radial_scale;
            f[mu] = sum;
        }
        const double w = 1.0 / d;
        const double* v = list.vectors.data() + 3 * e;
        const double ux = w * v[0], uy = w * v[1], uz = w * v[2];
        for (const std::int32_t k : in.summed) {
            const Mtp4Quadruple& q = m.basic_moments[static_cast<std::size_t>(k)];
            double value = 1.0;
            for (std::int32_t a = 0; a < q[1]; ++a) value = value * ux;
            for (std::int32_t b = 0; b < q[2]; ++b) value = value * uy;
            for (std::int32_t c = 0; c < q[3]; ++c) value = value * uz;
            basic[k] = value * f[q[0]] + basic[k];
        }
    }
    double* row = in.result + i * in.feature_count;
    for (std::int64_t j = 0; j < in.feature_count; ++j)
        row[j] = evaluate_mtp4_node(m, m.outputs[static_cast<std::size_t>(j)], basic,
                                    scratch.cache.data(), scratch.done.data());
}

}  // namespace

void run_mlip4_mtp(std::int64_t /*n_structures*/, int num_threads, ComputeControl& control,
                   const StructureBatch& batch, double* result, const CompiledMtp4ModelImpl& model,
                   const SpeciesIndex& species_index, const NeighborList& neighbors,
                   std::int64_t feature_count) {
    const std::vector<std::int32_t> species_of = mtp_detail::atom_species(batch, species_index);
    // Moments with z^2 or higher stay 0: their nodes reduce them to others.
    std::vector<std::int32_t> summed;
    for (std::size_t k = 0; k < model.basic_moments.size(); ++k)
        if (model.basic_moments[k][3] <= 1) summed.push_back(static_cast<std::int32_t>(k));
    const Mlip4Inputs in{batch, result, feature_count, model, neighbors, species_of, summed};
    // The thread count goes to this loop only; the runtime's global setting
    // is left alone. Failures inside (allocation included) are rethrown after.
    run_structures(
        batch, num_threads, &control, StructureCount::kStarted, NoScratch{},
        [](const StructureStep&, PerThread<NoScratch>&) { return 0; },
        [&](int, NoScratch&, const StructureStep& step, std::int64_t i) {
            compute_mlip4_atom(in, thread_scratch<Mlip4Scratch>(), step.first_atom + i);
        },
        NoStructureEnd{});
}

}  // namespace korvane
