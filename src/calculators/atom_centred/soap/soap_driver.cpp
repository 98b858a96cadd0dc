/*
 * Turns a batch of structures into SOAP rows. compute_soap_batch sizes one prototype workspace,
 * and run_structures gives each thread a copy of it. It calls SoapRows' begin once per structure,
 * atom once per atom and end once per structure. begin runs the neighbour search, fills the atom
 * species and, when the options average, clears average_sum. atom expands the density, then either
 * writes that atom's power-spectrum row or adds its coefficients or spectrum into average_sum. end
 * combines those sums into one row per structure: inner averaging averages coefficients before a
 * single power spectrum, while outer averaging averages the spectra themselves.
 */
#include "calculators/atom_centred/soap/soap_driver.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "calculators/atom_centred/soap/soap_expansion.hpp"
#include "calculators/atom_centred/soap/soap_power_spectrum.hpp"
#include "core/per_thread.hpp"
#include "core/structure_driver.hpp"

namespace korvane {

namespace {

// Adds values[0 .. sum.size()) into sum, so values must hold at least that many entries.
void add_into(std::vector<double>& sum, const double* values) {
    for (std::size_t j = 0; j < sum.size(); ++j) sum[j] += values[j];
}

// What the atoms of one structure share: its neighbour search and atom species.
struct SoapStructureWork {
    StructureSearch search;
    std::vector<std::int32_t> atom_species;
};

using SoapWorker = RowWorker<SoapWorkspace>;

// The rows of one structure: per atom, or its average. The average of a lone
// structure (atoms on the threads) is summed per thread into each workspace's
// average_sum and the sums are added in thread order; in a batch each
// structure sums its atoms in order on its thread.
struct SoapRows {
    const SoapCallData& call;
    double* result;
    const ComputeControl* control;

    double* rows_of(const StructureStep& step) const {
        // Averaged results have one row per structure, so the structure index picks the row;
        // otherwise rows start at the structure's first atom in the batch. For example,
        // feature_count 10 and first_atom 7 give an offset of 70.
        const std::int64_t first_row = call.averaged ? step.index : step.first_atom;
        return result + first_row * call.feature_count;
    }

    SoapStructureWork begin(const StructureStep& step, PerThread<SoapWorker>& workers,
                            ComputeControl& control) const {
        SoapStructureWork work{structure_search(step, call.neighbor_cutoff, &control), {}};
        fill_species_positions(*step.view, call.tables->species_index, step.view->offsets[0],
                               step.view->offsets[1], work.atom_species);
        // Inner averaging sums expansion coefficients, so its sum has the coefficients' size;
        // outer averaging sums whole spectra of feature_count values.
        const SoapOptions& o = *call.options;
        if (o.inner_average || o.outer_average) {
            // Every copy has the prototype's sizes; a structure of a batch
            // runs inside the structure loop and may touch only its own.
            const std::size_t size = o.inner_average ? workers.local().kernel.coefficients.size()
                                                     : static_cast<std::size_t>(call.feature_count);
            if (step.atoms_parallel) {
                for (std::size_t t = 0; t < workers.size(); ++t)
                    workers[t].kernel.average_sum.assign(size, 0.0);
            } else {
                workers.local().kernel.average_sum.assign(size, 0.0);
            }
        }
        return work;
    }

    void atom(const SoapStructureWork& work, SoapWorker& worker, const StructureStep& step,
              std::int64_t local) const {
        const SoapOptions& o = *call.options;
        const SoapTables& t = *call.tables;
        SoapWorkspace& ws = worker.kernel;
        // Fills worker.row with this atom's neighbours, which expand_soap_density reads together
        // with the structure's atom species.
        work.search.row(local, true, worker.row, control);
        expand_soap_density(worker.row, work.atom_species.data(), 0, o, t, call.channels, local,
                            ws, control);
        // Inner averaging defers the power spectrum to end, so only the coefficients are
        // accumulated here.
        if (o.inner_average) {
            add_into(ws.average_sum, ws.coefficients.data());
        } else if (o.outer_average) {
            soap_power_spectrum(ws.coefficients.data(), ws.spectrum.data(), ws.total_density, o, t,
                                call.feature_count);
            add_into(ws.average_sum, ws.spectrum.data());
        } else {
            // Without averaging, the spectrum goes straight into the atom's own row, local rows
            // past the structure's first row.
            soap_power_spectrum(ws.coefficients.data(),
                                rows_of(step) + local * call.feature_count, ws.total_density, o, t,
                                call.feature_count);
        }
    }

    void end(const StructureStep& step, PerThread<SoapWorker>& workers) const {
        const SoapOptions& o = *call.options;
        if (!o.inner_average && !o.outer_average) return;
        const SoapTables& t = *call.tables;
        const auto fc = static_cast<std::size_t>(call.feature_count);
        const std::int64_t A = step.n_atoms;
        double* rows = rows_of(step);
        // An outer-averaged structure without atoms gets a zero row instead of a division by zero.
        // Inner averaging goes on, and its A > 0 check skips the scaling.
        if (!o.inner_average && A < 1) {
            std::fill(rows, rows + fc, 0.0);
            return;
        }
        SoapWorkspace& own = (step.atoms_parallel ? workers[0] : workers.local()).kernel;
        std::vector<double> total;
        // With parallel atoms, the per-thread sums are added in thread index order, which fixes
        // the summation order. Otherwise the local sum is swapped out without a copy and swapped
        // back below, so the workspace keeps its buffer.
        if (step.atoms_parallel) {
            total.assign(own.average_sum.size(), 0.0);
            for (std::size_t k = 0; k < workers.size(); ++k)
                add_into(total, workers[k].kernel.average_sum.data());
        } else {
            total.swap(own.average_sum);
        }
        if (o.inner_average) {
            if (A > 0) {
                const double scale = 1.0 / static_cast<double>(A);
                for (double& v : total) v = v * scale;
            }
            soap_power_spectrum(total.data(), rows, own.total_density, o, t, call.feature_count);
        } else if (step.atoms_parallel) {
            // This path divides by the atom count, while the serial path multiplies by its
            // reciprocal. For A = 3 that is total[j] / 3 here against total[j] * (1/3) below,
            // which may round differently.
            const double count = static_cast<double>(A);
            for (std::size_t j = 0; j < fc; ++j) rows[j] = total[j] / count;
        } else {
            const double scale = 1.0 / static_cast<double>(A);
            for (std::size_t j = 0; j < fc; ++j) rows[j] = scale * total[j];
        }
        // Returns the buffer to the workspace; the next begin resets its contents.
        if (!step.atoms_parallel) own.average_sum.swap(total);
    }
};

}  // namespace

// Extends r_cut by the distance at which a Gaussian of width sigma falls to 0.001 of its peak:
// sqrt(-2 ln 0.001) ≈ 3.717, so sigma 0.5 and r_cut 5 give about 6.86.
double soap_neighbor_cutoff(const SoapOptions& options) {
    return std::sqrt(std::log(0.001) * (-2.0)) * options.sigma + options.r_cut;
}

void compute_soap_batch(const StructureBatch& batch, const SoapCallData& call, double* result,
                        ComputeControl& control) {
    const SoapOptions& o = *call.options;
    SoapWorker prototype;
    // The prototype is sized and its memos prepared once, so every per-thread copy starts with the
    // same buffers.
    size_soap_workspace(prototype.kernel, o, call.feature_count);
    prepare_soap_memos(prototype.kernel, o, *call.tables);
    const SoapRows rows{call, result, &control};
    run_structures(
        batch, o.num_threads, &control,
        DriverRules(StructureCount::kFinishedUncancelledLone,
                    call.averaged ? LoneAtoms::kThreadBlocks : LoneAtoms::kOnTheThreads),
        prototype,
        [&](const StructureStep& step, PerThread<SoapWorker>& workers) {
            return rows.begin(step, workers, control);
        },
        [&](const SoapStructureWork& work, SoapWorker& worker, const StructureStep& step,
            std::int64_t local) { rows.atom(work, worker, step, local); },
        [&](const SoapStructureWork&, const StructureStep& step, PerThread<SoapWorker>& workers) {
            rows.end(step, workers);
        });
}

}  // namespace korvane
