#include "functions/pyxtal/pyxtal_driver.hpp"

#include <algorithm>
#include <stdexcept>
#include <type_traits>

#include "core/global_batch.hpp"
#include "core/neighbors.hpp"
#include "core/parallel.hpp"
#include "core/per_thread.hpp"
#include "core/structure_driver.hpp"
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

}  // namespace

void compute_pyxtal_batch(const StructureBatch& batch, const PyXtalParams& p, double* result,
                          ComputeControl& control) {
    validate_global_batch(batch);
    const PyXtalSizes sizes = check_pyxtal_parameters(p, batch.n_atoms);
    check_pyxtal_neighbor_lists(p, batch.n_atoms);
    const std::int64_t width = sizes.feature_count;
    if (result == nullptr && batch.n_atoms > 0 && width > 0)
        throw std::logic_error("internal result shape mismatch");
    throw_if_cancelled(&control);
    control.reset(batch.n_structures);
    // Every atom of a structure writes its whole row, so only a batch without
    // structures has rows to clear.
    if (batch.n_structures == 0) zero_result(result, batch.n_atoms * width, 0, &control);

    // The whole batch is checked here, where a search of it would fail; each
    // structure's search is then set up once and asked atom by atom.
    const double cutoff = neighbor_cutoff(p);
    check_neighbor_search(batch, cutoff);
    if (batch.n_structures == 0) return;
    if (batch.offsets[batch.n_structures] == batch.offsets[0]) {
        // No atom needs the tables, however large the parameters make them.
        for (std::int64_t s = 0; s < batch.n_structures; ++s) control.add_completed();
        return;
    }
    // A structure counts when all its atoms are done; structures without atoms
    // once the whole batch is. atom_row(workspace, structure, i, row, out)
    // computes atom i of the one-structure view from its neighbour row.
    auto each_atom = [&](const auto& sized, auto&& atom_row) {
        using Kernel = std::decay_t<decltype(sized)>;
        using Worker = RowWorker<Kernel>;
        run_structures(
            batch, 0, &control, StructureCount::kCompletedEmptiesLast, Worker{sized, {}},
            [&](const StructureStep& step, PerThread<Worker>&) {
                return batch_structure_search(step, cutoff, &control);
            },
            [&](const StructureSearch& search, Worker& worker, const StructureStep& step,
                std::int64_t i) {
                search.row(i, true, worker.row, &control);
                atom_row(worker.kernel, step, i, worker.row,
                         result + (step.first_atom + i) * width);
            },
            NoStructureEnd{});
    };
    if (p.kind == 0) {
        const So3Tables tables = build_so3_tables(p.n_max, p.l_max, p.cutoff, p.alpha, p.weight_on);
        So3Workspace sized;
        size_so3_workspace(sized, tables);
        each_atom(sized, [&](So3Workspace& ws, const StructureStep& step, std::int64_t i,
                             const NeighborList& row, double* out) {
            so3_atom_coefficients(*step.view, i, row, tables, ws, &control);
            so3_power_spectrum(ws.coefficients.data(), tables, out);
        });
        return;
    }
    const So4Tables tables = build_so4_tables(p, sizes.jmax);
    So4Workspace sized;
    size_so4_workspace(sized, tables);
    each_atom(sized, [&](So4Workspace& ws, const StructureStep& step, std::int64_t i,
                         const NeighborList& row, double* out) {
        so4_atom_bispectrum(*step.view, i, step.first_atom, p, row, tables, ws, out, &control);
    });
}

}  // namespace korvane
