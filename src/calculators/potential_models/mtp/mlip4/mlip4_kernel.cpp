#include "calculators/potential_models/mtp/mlip4/mlip4_kernel.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "calculators/potential_models/mtp/kernel_common.hpp"
#include "core/cancel_poll.hpp"
#include "core/per_thread.hpp"
#include "core/structure_driver.hpp"

namespace korvane {

namespace {

struct Mlip4Inputs {
    std::int64_t feature_count;
    const CompiledMtp4ModelImpl& model;
    const std::vector<std::int32_t>& summed;  // basic moments with a z power of at most 1
};

// Buffers of one worker, kept between atoms; each atom clears what it reads.
struct Mlip4Scratch {
    std::vector<double> basic;
    std::vector<double> radial;
    std::vector<double> funcs;
    std::vector<double> cache;
    std::vector<unsigned char> done;
};

using Mlip4Worker = RowWorker<Mlip4Scratch>;

// The row of atom i of the structure whose atoms' species start at `species`;
// `list` holds i's row, neighbours numbered within the structure.
void compute_mlip4_atom(const Mlip4Inputs& in, Mlip4Scratch& scratch, const NeighborList& list,
                        const std::int32_t* species, std::int64_t i, double* row,
                        const ComputeControl* control) {
    const CompiledMtp4ModelImpl& m = in.model;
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
    const std::int64_t si = species[i];
    const bool shifts = !list.shifts.empty();
    const double maxdist = m.radial_basis.maxdist;
    CancelPoll poll(control);  // an atom of a tiny cell has millions of neighbours
    for (std::int64_t e = list.row_offsets[i]; e < list.row_offsets[i + 1]; ++e) {
        poll.step();
        if (shifts && is_self_entry(list, i, e)) continue;
        const std::int64_t sj = species[list.neighbors[e]];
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
    for (std::int64_t j = 0; j < in.feature_count; ++j)
        row[j] = evaluate_mtp4_node(m, m.outputs[static_cast<std::size_t>(j)], basic,
                                    scratch.cache.data(), scratch.done.data());
}

}  // namespace

void run_mlip4_mtp(int num_threads, ComputeControl& control, const StructureBatch& batch,
                   double* result, const CompiledMtp4ModelImpl& model,
                   const SpeciesIndex& species_index, std::int64_t feature_count) {
    const std::vector<std::int32_t> species_of = mtp_detail::atom_species(batch, species_index);
    // Moments with z^2 or higher stay 0: their nodes reduce them to others.
    std::vector<std::int32_t> summed;
    for (std::size_t k = 0; k < model.basic_moments.size(); ++k)
        if (model.basic_moments[k][3] <= 1) summed.push_back(static_cast<std::int32_t>(k));
    const Mlip4Inputs in{feature_count, model, summed};
    // The thread count goes to this loop only; the runtime's global setting
    // is left alone. Failures inside (allocation included) are rethrown after.
    run_structures(
        batch, num_threads, &control, StructureCount::kStarted, Mlip4Worker{},
        [&](const StructureStep& step, PerThread<Mlip4Worker>&) {
            return batch_structure_search(step, model.radial_basis.maxdist, &control);
        },
        [&](const StructureSearch& search, Mlip4Worker& worker, const StructureStep& step,
            std::int64_t i) {
            search.row(i, true, worker.row, &control);
            compute_mlip4_atom(in, worker.kernel, worker.row, species_of.data() + step.first_atom,
                               i, result + (step.first_atom + i) * feature_count, &control);
        },
        NoStructureEnd{});
}

}  // namespace korvane
