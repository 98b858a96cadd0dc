// Python bindings of the Featomic functions.

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "functions/featomic/atomic_composition.hpp"
#include "functions/featomic/featomic_neighbor_list.hpp"
#include "functions/featomic/featomic_parameters.hpp"
#include "functions/featomic/sorted_distances.hpp"
#include "functions/featomic/spherical_by_pair.hpp"
#include "functions/featomic/spherical_expansion.hpp"
#include "python/frame.hpp"
#include "python/registration.hpp"

#include <pybind11/stl.h>

namespace korvane::python {

namespace {

// Counts whole rows by integer division. For example, 10 values at width 4 give 2 rows. A width of
// 0 gives 0 rows instead of dividing by zero.
template <class Allocator>
py::ssize_t table_rows(const std::vector<double, Allocator>& values, std::size_t width) {
    return width == 0 ? 0 : static_cast<py::ssize_t>(values.size() / width);
}

// The compute frame for results whose shape is known only after the work:
// `work(batch, control)` runs without the interpreter lock and returns the
// tables the caller turns into arrays once the lock is back. The frame's own
// array result is left empty.
template <class Work>
auto run_in_frame(const Int32Array& numbers, const Float64Array& positions,
                  const Float64Array& cells, const Int32Array& pbc, const Int64Array& offsets,
                  const ControlPtr& control, Work&& work) {
    // The table type is deduced from work's return type. It is held in an optional because it is
    // only built inside the work, and it need not be default-constructible.
    std::optional<decltype(work(std::declval<const StructureBatch&>(),
                                std::declval<ComputeControl&>()))>
        tables;
    // The shape lambda always asks for a 0×0 array, and the frame's returned array is discarded.
    // The real result is the tables.
    compute_frame(
        numbers, positions, cells, pbc, offsets, control,
        [](const StructureBatch&) -> std::optional<ResultShape> { return ResultShape{0, 0}; },
        [&](const StructureBatch& batch, ComputeControl& token, const ResultView&) {
            // Runs with the lock released. If work throws, the exception leaves compute_frame
            // before the dereference below, so *tables is only read after a successful emplace.
            tables.emplace(work(batch, token));
        });
    // The table is moved out, so the storage can later be handed to NumPy by move_to_array without
    // a copy.
    return std::move(*tables);
}

// per_system chooses the row count. For example, two structures of 5 and 3 atoms with species {1,
// 8} give a 2×2 result when true and an 8×2 result when false.
py::array compute_featomic_atomic_composition(const Int32Array& numbers,
                                              const Float64Array& positions,
                                              const Float64Array& cells, const Int32Array& pbc,
                                              const Int64Array& offsets,
                                              const std::vector<std::int32_t>& species,
                                              bool per_system, const ControlPtr& control) {
    return compute_frame(
        numbers, positions, cells, pbc, offsets, control,
        [&](const StructureBatch& batch) -> std::optional<ResultShape> {
            return ResultShape{per_system ? batch.n_structures : batch.n_atoms,
                               static_cast<std::int64_t>(species.size())};
        },
        [&](const StructureBatch& batch, ComputeControl& token, const ResultView& result) {
            compute_atomic_composition(batch, species, per_system, result.data, token);
        });
}

py::array compute_featomic_sorted_distances(const Int32Array& numbers,
                                            const Float64Array& positions,
                                            const Float64Array& cells, const Int32Array& pbc,
                                            const Int64Array& offsets,
                                            const std::vector<std::int32_t>& species,
                                            double cutoff, std::int32_t max_neighbors,
                                            bool separate_neighbor_types, std::int32_t num_threads,
                                            const ControlPtr& control) {
    // Only species, cutoff and num_threads are set, and the other parameter fields keep their
    // defaults. max_neighbors and separate_neighbor_types travel as separate arguments.
    FeatomicParameters params;
    params.species = species;
    params.cutoff = cutoff;
    params.num_threads = num_threads;
    return compute_frame(
        numbers, positions, cells, pbc, offsets, control,
        [&](const StructureBatch& batch) -> std::optional<ResultShape> {
            // A negative width goes to NumPy, which refuses it.
            return ResultShape{batch.n_atoms,
                               sorted_distances_width(static_cast<std::int64_t>(species.size()),
                                                      max_neighbors, separate_neighbor_types)};
        },
        [&](const StructureBatch& batch, ComputeControl& token, const ResultView& result) {
            compute_sorted_distances(batch, params, max_neighbors, separate_neighbor_types,
                                     result.data, token);
        });
}

// Returns the pair table as rows × kFeatomicPairColumns, then pair_offsets as a 1-D array.
py::tuple compute_featomic_neighbor_list(const Int32Array& numbers, const Float64Array& positions,
                                         const Float64Array& cells, const Int32Array& pbc,
                                         const Int64Array& offsets, double cutoff,
                                         bool full_neighbor_list, bool self_pairs,
                                         const ControlPtr& control) {
    FeatomicPairTable table = run_in_frame(
        numbers, positions, cells, pbc, offsets, control,
        [&](const StructureBatch& batch, ComputeControl& token) {
            return compute_featomic_pairs(batch, cutoff, full_neighbor_list, self_pairs, token);
        });
    const py::ssize_t rows = table_rows(table.pairs, kFeatomicPairColumns);
    // The pair storage is taken over, while pair_offsets is copied into a new array.
    return py::make_tuple(
        move_to_array(std::move(table.pairs), {rows, kFeatomicPairColumns}),
        copy_to_array(table.pair_offsets, {static_cast<py::ssize_t>(table.pair_offsets.size())}));
}

py::array compute_featomic_spherical(const Int32Array& numbers, const Float64Array& positions,
                                     const Float64Array& cells, const Int32Array& pbc,
                                     const Int64Array& offsets,
                                     const std::vector<std::int32_t>& species, double cutoff,
                                     double density_width, std::int32_t max_radial,
                                     std::int32_t max_angular, std::int32_t kind, double k_cutoff,
                                     std::int32_t exponent, double radial_radius,
                                     std::int32_t num_threads, const ControlPtr& control) {
    FeatomicParameters params;
    params.species = species;
    params.cutoff = cutoff;
    params.density_width = density_width;
    params.max_radial = max_radial;
    params.max_angular = max_angular;
    params.k_cutoff = k_cutoff;
    params.exponent = exponent;
    // For example, the default 0.0 becomes the cutoff (6.0 by default), while 4.5 stays 4.5.
    params.radial_radius = radial_radius > 0.0 ? radial_radius : cutoff;  // NaN: the cutoff
    params.num_threads = num_threads;
    // The kind is converted once, before the frame, so this happens with the lock held and before
    // any array is copied.
    const FeatomicSphericalKind spherical_kind = featomic_spherical_kind(kind);
    return compute_frame(
        numbers, positions, cells, pbc, offsets, control,
        [&](const StructureBatch& batch) -> std::optional<ResultShape> {
            // Validation runs with the lock held, before the result array is made and before the
            // work. A std::invalid_argument thrown here reaches Python as ValueError through the
            // error translator.
            validate_featomic_parameters(params);
            if (params.species.empty()) throw std::invalid_argument("species must not be empty");
            // The column count depends on both the parameters and the spherical kind.
            return ResultShape{batch.n_atoms, featomic_feature_count(params, spherical_kind)};
        },
        [&](const StructureBatch& batch, ComputeControl& token, const ResultView& result) {
            compute_spherical_expansion(batch, params, spherical_kind, result.data, token);
        });
}

// Unlike compute_featomic_spherical, there is no shape lambda here to validate parameters before
// the work. The result sizes are known only after the work. The tuple order is values,
// pair_offsets, pairs.
py::tuple compute_featomic_spherical_by_pair(const Int32Array& numbers,
                                             const Float64Array& positions,
                                             const Float64Array& cells, const Int32Array& pbc,
                                             const Int64Array& offsets,
                                             const std::vector<std::int32_t>& species,
                                             double cutoff, double density_width,
                                             std::int32_t max_radial, std::int32_t max_angular,
                                             std::int32_t num_threads, const ControlPtr& control) {
    // k_cutoff, exponent and radial_radius are not set, so they keep their defaults.
    FeatomicParameters params;
    params.species = species;
    params.cutoff = cutoff;
    params.density_width = density_width;
    params.max_radial = max_radial;
    params.max_angular = max_angular;
    params.num_threads = num_threads;
    FeatomicPairExpansion table = run_in_frame(
        numbers, positions, cells, pbc, offsets, control,
        [&](const StructureBatch& batch, ComputeControl& token) {
            return compute_spherical_expansion_by_pair(batch, params, token);
        });
    // The row count comes from the pairs table and shapes both values and pairs, so row i of
    // values sits beside row i of pairs.
    const py::ssize_t rows = table_rows(table.pairs, kFeatomicPairColumns);
    return py::make_tuple(
        move_to_array(std::move(table.values), {rows, static_cast<py::ssize_t>(table.width)}),
        copy_to_array(table.pair_offsets, {static_cast<py::ssize_t>(table.pair_offsets.size())}),
        move_to_array(std::move(table.pairs), {rows, kFeatomicPairColumns}));
}

}  // namespace

void register_featomic_functions(py::module_& m) {
    m.def("compute_featomic_atomic_composition", &compute_featomic_atomic_composition,
          py::arg("numbers"), py::arg("positions"), py::arg("cells"), py::arg("pbc"),
          py::arg("offsets"), py::arg("species"), py::arg("per_system") = true,
          py::arg("control") = py::none());
    // cutoff and max_neighbors have no default and must be given.
    m.def("compute_featomic_sorted_distances", &compute_featomic_sorted_distances,
          py::arg("numbers"), py::arg("positions"), py::arg("cells"), py::arg("pbc"),
          py::arg("offsets"), py::arg("species"), py::arg("cutoff"), py::arg("max_neighbors"),
          py::arg("separate_neighbor_types") = true, py::arg("num_threads") = 0,
          py::arg("control") = py::none());
    m.def("compute_featomic_neighbor_list", &compute_featomic_neighbor_list, py::arg("numbers"),
          py::arg("positions"), py::arg("cells"), py::arg("pbc"), py::arg("offsets"),
          py::arg("cutoff"), py::arg("full_neighbor_list") = true, py::arg("self_pairs") = false,
          py::arg("control") = py::none());
    // The default radial_radius of 0.0 means the cutoff is used, and kind 0 passes through
    // featomic_spherical_kind.
    m.def("compute_featomic_spherical", &compute_featomic_spherical, py::arg("numbers"),
          py::arg("positions"), py::arg("cells"), py::arg("pbc"), py::arg("offsets"),
          py::arg("species"), py::arg("cutoff") = 6.0, py::arg("density_width") = 0.3,
          py::arg("max_radial") = 6, py::arg("max_angular") = 4, py::arg("kind") = 0,
          py::arg("k_cutoff") = 2.5, py::arg("exponent") = 1, py::arg("radial_radius") = 0.0,
          py::arg("num_threads") = 0, py::arg("control") = py::none());
    m.def("compute_featomic_spherical_by_pair", &compute_featomic_spherical_by_pair,
          py::arg("numbers"), py::arg("positions"), py::arg("cells"), py::arg("pbc"),
          py::arg("offsets"), py::arg("species"), py::arg("cutoff") = 6.0,
          py::arg("density_width") = 0.3, py::arg("max_radial") = 6, py::arg("max_angular") = 4,
          py::arg("num_threads") = 0, py::arg("control") = py::none());
}

}  // namespace korvane::python
