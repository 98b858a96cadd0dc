#include "calculators/atom_centred/soap/soap_driver.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <vector>

#include <omp.h>

#include "calculators/atom_centred/soap/soap_expansion.hpp"
#include "calculators/atom_centred/soap/soap_power_spectrum.hpp"
#include "core/parallel.hpp"
#include "core/per_thread.hpp"
#include "core/structure_loop.hpp"

namespace korvane {

namespace {

void fill_atom_species(const StructureBatch& view, const SoapTables& t,
                       std::vector<std::int32_t>& out) {
    const std::int64_t first = view.offsets[0];
    const std::int64_t end = view.offsets[1];
    out.resize(static_cast<std::size_t>(end - first));
    for (std::int64_t i = first; i < end; ++i) {
        const auto it = t.species_index.find(view.numbers[i]);
        if (it == t.species_index.end())
            throw std::invalid_argument("batch contains an atomic number outside calculator species");
        out[static_cast<std::size_t>(i - first)] = it->second;
    }
}

void add_into(std::vector<double>& sum, const double* values) {
    for (std::size_t j = 0; j < sum.size(); ++j) sum[j] += values[j];
}

// (0 + partial_0 + ... + partial_(T-1)), threads in increasing number.
void reduce_partials(const std::vector<std::vector<double>>& partials, std::vector<double>& out) {
    std::fill(out.begin(), out.end(), 0.0);
    for (const auto& p : partials) add_into(out, p.data());
}

// Returns true when atoms were skipped for a cancel; the structure still counts.
bool serial_structure(const StructureBatch& view, const SoapCallData& call,
                      const NeighborList& list, double* rows, ComputeControl& control) {
    const SoapOptions& o = *call.options;
    const SoapTables& t = *call.tables;
    const std::int64_t first = view.offsets[0];
    const std::int64_t end = view.offsets[1];
    const std::int64_t A = end - first;
    const auto fc = static_cast<std::size_t>(call.feature_count);

    SoapWorkspace& ws = thread_scratch<SoapWorkspace>();
    size_soap_workspace(ws, o, call.feature_count);
    prepare_soap_memos(ws, o, t);
    fill_atom_species(view, t, ws.atom_species);
    bool cut_short = false;
    const auto expand = [&](std::int64_t i) {
        expand_soap_density(list, ws.atom_species.data(), first, o, t, call.channels, i, ws);
    };

    if (o.inner_average) {
        ws.average_sum.assign(ws.coefficients.size(), 0.0);
        for (std::int64_t i = first; i < end; ++i) {
            if (control.cancelled()) {
                cut_short = true;
                continue;
            }
            expand(i);
            add_into(ws.average_sum, ws.coefficients.data());
        }
        if (A > 0) {
            const double scale = 1.0 / static_cast<double>(A);
            for (double& v : ws.average_sum) v = v * scale;
        }
        soap_power_spectrum(ws.average_sum.data(), rows, ws.total_density, o, t, call.feature_count);
    } else if (o.outer_average) {
        if (A < 1) {
            std::fill(rows, rows + fc, 0.0);
            return false;
        }
        ws.average_sum.assign(fc, 0.0);
        for (std::int64_t i = first; i < end; ++i) {
            if (control.cancelled()) {
                cut_short = true;
                continue;
            }
            expand(i);
            soap_power_spectrum(ws.coefficients.data(), ws.spectrum.data(), ws.total_density, o, t,
                                call.feature_count);
            add_into(ws.average_sum, ws.spectrum.data());
        }
        const double scale = 1.0 / static_cast<double>(A);
        for (std::size_t j = 0; j < fc; ++j) rows[j] = scale * ws.average_sum[j];
    } else {
        for (std::int64_t i = first; i < end; ++i) {
            if (control.cancelled()) {
                cut_short = true;
                continue;
            }
            expand(i);
            soap_power_spectrum(ws.coefficients.data(), rows + (i - first) * call.feature_count,
                                ws.total_density, o, t, call.feature_count);
        }
    }
    return cut_short;
}

void parallel_structure(const StructureBatch& view, const SoapCallData& call,
                        const NeighborList& list, double* rows, ComputeControl& control) {
    const SoapOptions& o = *call.options;
    const SoapTables& t = *call.tables;
    const std::int64_t first = view.offsets[0];
    const std::int64_t A = view.offsets[1] - first;
    const auto fc = static_cast<std::size_t>(call.feature_count);
    const int T = resolve_thread_count(o.num_threads);

    std::vector<std::int32_t> atom_species;
    fill_atom_species(view, t, atom_species);
    std::vector<SoapWorkspace> workspaces(static_cast<std::size_t>(T));
    for (SoapWorkspace& ws : workspaces) {
        size_soap_workspace(ws, o, call.feature_count);
        prepare_soap_memos(ws, o, t);
    }
    const std::size_t coef_size = workspaces[0].coefficients.size();
    if (!o.inner_average && o.outer_average && A < 1) {
        std::fill(rows, rows + fc, 0.0);
        throw_if_cancelled(&control);
        return;
    }
    std::vector<std::vector<double>> partials;
    if (o.inner_average || o.outer_average)
        partials.assign(static_cast<std::size_t>(T),
                        std::vector<double>(o.inner_average ? coef_size : fc, 0.0));

    const LoopOutcome outcome = parallel_units(A, T, &control, false, [&](std::int64_t local) {
        const int thread = omp_get_thread_num();
        SoapWorkspace& ws = workspaces[static_cast<std::size_t>(thread)];
        expand_soap_density(list, atom_species.data(), first, o, t, call.channels, first + local, ws);
        if (o.inner_average) {
            add_into(partials[static_cast<std::size_t>(thread)], ws.coefficients.data());
        } else if (o.outer_average) {
            soap_power_spectrum(ws.coefficients.data(), ws.spectrum.data(), ws.total_density, o, t,
                                call.feature_count);
            add_into(partials[static_cast<std::size_t>(thread)], ws.spectrum.data());
        } else {
            soap_power_spectrum(ws.coefficients.data(), rows + local * call.feature_count,
                                ws.total_density, o, t, call.feature_count);
        }
    });
    outcome.rethrow(&control);

    if (o.inner_average) {
        std::vector<double> total(coef_size, 0.0);
        if (A > 0) {
            reduce_partials(partials, total);
            const double scale = 1.0 / static_cast<double>(A);
            for (double& v : total) v = v * scale;
        }
        soap_power_spectrum(total.data(), rows, workspaces[0].total_density, o, t, call.feature_count);
    } else if (o.outer_average) {
        std::vector<double> sum(fc, 0.0);
        reduce_partials(partials, sum);
        const double count = static_cast<double>(A);
        for (std::size_t j = 0; j < fc; ++j) rows[j] = sum[j] / count;
    }
    throw_if_cancelled(&control);
}

}  // namespace

double soap_neighbor_cutoff(const SoapOptions& options) {
    return std::sqrt(std::log(0.001) * (-2.0)) * options.sigma + options.r_cut;
}

bool compute_soap_structure(const StructureBatch& view, const SoapCallData& call,
                            const NeighborList& list, double* rows, ComputeControl& control,
                            bool parallel) {
    if (!parallel) return serial_structure(view, call, list, rows, control);
    parallel_structure(view, call, list, rows, control);
    return false;
}

void compute_soap_batch(const StructureBatch& batch, const SoapCallData& call, double* result,
                        ComputeControl& control) {
    for_each_structure_view(
        batch, call.options->num_threads, control, [&](std::int64_t s, const StructureBatch& view) {
            const NeighborList list =
                build_neighbor_list(view, call.neighbor_cutoff, &control, 1, false, true);
            const std::int64_t first_row = call.averaged ? s : batch.offsets[s];
            return compute_soap_structure(view, call, list, result + first_row * call.feature_count,
                                          control, false);
        });
}

}  // namespace korvane
