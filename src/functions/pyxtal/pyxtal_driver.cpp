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
    reset_then_zero(&control, batch.n_structures, result, batch.n_atoms * width, 0);

    const NeighborList list = build_neighbor_list(batch, neighbor_cutoff(p), &control, 0, false, true);
    if (batch.n_structures == 0) return;
    if (batch.offsets[batch.n_structures] == batch.offsets[0]) {
        // No atom needs the tables, however large the parameters make them.
        for (std::int64_t s = 0; s < batch.n_structures; ++s) control.add_completed();
        return;
    }
    // A structure counts when all its atoms are done; structures without atoms
    // once the whole batch is.
    auto each_atom = [&](const auto& sized, auto&& atom_row) {
        using Workspace = std::decay_t<decltype(sized)>;
        run_structures(
            batch, 0, &control, StructureCount::kCompletedEmptiesLast, sized,
            [](const StructureStep&, PerThread<Workspace>&) { return 0; },
            [&](int, Workspace& ws, const StructureStep& step, std::int64_t i) {
                atom_row(ws, step.first_atom + i);
            },
            NoStructureEnd{});
    };
    if (p.kind == 0) {
        const So3Tables tables = build_so3_tables(p.n_max, p.l_max, p.cutoff, p.alpha, p.weight_on);
        So3Workspace sized;
        size_so3_workspace(sized, tables);
        each_atom(sized, [&](So3Workspace& ws, std::int64_t atom) {
            so3_atom_coefficients(batch, atom, list, tables, ws);
            so3_power_spectrum(ws.coefficients.data(), tables, result + atom * width);
        });
        return;
    }
    const So4Tables tables = build_so4_tables(p, sizes.jmax);
    So4Workspace sized;
    size_so4_workspace(sized, tables);
    each_atom(sized, [&](So4Workspace& ws, std::int64_t atom) {
        so4_atom_bispectrum(batch, atom, p, list, tables, ws, result + atom * width);
    });
}

}  // namespace korvane
