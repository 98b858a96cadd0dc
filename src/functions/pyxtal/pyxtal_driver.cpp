#include "functions/pyxtal/pyxtal_driver.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <vector>

#include <omp.h>

#include "core/global_batch.hpp"
#include "core/neighbors.hpp"
#include "core/parallel.hpp"
#include "functions/pyxtal/so3_power_spectrum.hpp"
#include "functions/pyxtal/so4_bispectrum.hpp"

namespace korvane {

namespace {

double neighbor_cutoff(const PyXtalParams& p) {
    if (p.kind == 3 && !p.neighbor_radii.empty()) {
        const double rho = *std::max_element(p.neighbor_radii.begin(), p.neighbor_radii.end());
        return (rho + rho) * p.rcutfac;
    }
    return p.cutoff;
}

// Runs row(thread, atom) over the atoms of every structure in parallel and
// counts a structure as completed when its last atom is done.
template <class Row>
void for_each_atom(const StructureBatch& batch, int threads, ComputeControl& control, Row&& row) {
    const std::int64_t first = batch.offsets[0];
    const std::int64_t atoms = batch.offsets[batch.n_structures] - first;
    std::unique_ptr<std::atomic<std::int64_t>[]> remaining(
        new std::atomic<std::int64_t>[static_cast<std::size_t>(batch.n_structures)]);
    for (std::int64_t s = 0; s < batch.n_structures; ++s) {
        const std::int64_t count = batch.offsets[s + 1] - batch.offsets[s];
        remaining[static_cast<std::size_t>(s)].store(count, std::memory_order_relaxed);
        if (count == 0) control.add_completed();
    }
    const LoopOutcome outcome =
        parallel_units(atoms, threads, &control, false, [&](std::int64_t unit) {
            const std::int64_t atom = first + unit;
            row(omp_get_thread_num(), atom);
            const std::int64_t s =
                std::upper_bound(batch.offsets, batch.offsets + batch.n_structures + 1, atom) -
                batch.offsets - 1;
            if (remaining[static_cast<std::size_t>(s)].fetch_sub(1, std::memory_order_acq_rel) == 1)
                control.add_completed();
        });
    outcome.rethrow(&control);
}

}  // namespace

void compute_pyxtal_batch(const StructureBatch& batch, const PyXtalParams& p, double* result,
                          ComputeControl& control) {
    validate_global_batch(batch);
    const PyXtalSizes sizes = check_pyxtal_parameters(p, batch.n_atoms);
    check_pyxtal_neighbor_lists(p, batch.n_atoms);
    const std::int64_t width = sizes.feature_count;
    if (result == nullptr && batch.n_atoms > 0 && width > 0)
        throw std::logic_error("internal result shape mismatch");
    if (result != nullptr) std::fill(result, result + batch.n_atoms * width, 0.0);
    throw_if_cancelled(&control);
    control.reset(batch.n_structures);

    const NeighborList list = build_neighbor_list(batch, neighbor_cutoff(p), &control, 0, false, true);
    if (batch.n_structures == 0) return;
    if (batch.offsets[batch.n_structures] == batch.offsets[0]) {
        // No atom needs the tables, however large the parameters make them.
        for (std::int64_t s = 0; s < batch.n_structures; ++s) control.add_completed();
        return;
    }
    const int threads = resolve_thread_count(0);

    if (p.kind == 0) {
        const So3Tables tables = build_so3_tables(p.n_max, p.l_max, p.cutoff, p.alpha, p.weight_on);
        std::vector<So3Workspace> workspaces(static_cast<std::size_t>(threads));
        for (So3Workspace& ws : workspaces) size_so3_workspace(ws, tables);
        for_each_atom(batch, threads, control, [&](int thread, std::int64_t atom) {
            So3Workspace& ws = workspaces[static_cast<std::size_t>(thread)];
            so3_atom_coefficients(batch, atom, list, tables, ws);
            so3_power_spectrum(ws.coefficients.data(), tables, result + atom * width);
        });
        return;
    }
    const So4Tables tables = build_so4_tables(p, sizes.jmax);
    std::vector<So4Workspace> workspaces(static_cast<std::size_t>(threads));
    for (So4Workspace& ws : workspaces) size_so4_workspace(ws, tables);
    for_each_atom(batch, threads, control, [&](int thread, std::int64_t atom) {
        so4_atom_bispectrum(batch, atom, p, list, tables, workspaces[static_cast<std::size_t>(thread)],
                            result + atom * width);
    });
}

}  // namespace korvane
