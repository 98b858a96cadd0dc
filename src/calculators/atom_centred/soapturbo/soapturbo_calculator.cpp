/*
 * Runs one SOAPTurbo compute call under the calculator's state lock. It checks the options, the
 * output width and the batch species, builds the compression map and the read-only
 * SoapTurboCallData, clears the result rows no central atom will write, and hands everything to
 * run_soapturbo_parallel. Every check comes before reset_then_zero, so a refused call leaves the
 * result and the control as they were.
 */
#include "calculators/atom_centred/soapturbo/soapturbo_calculator.hpp"

#include <algorithm>
#include <stdexcept>

#include "calculators/atom_centred/soapturbo/soapturbo_driver.hpp"
#include "core/neighbors.hpp"
#include "core/parallel.hpp"
#include "core/species.hpp"

namespace korvane {

void SoapTurboCalculator::compute(const StructureBatch& batch, ComputeControl& control,
                                  double* result, std::int64_t cols) const {
    const auto lock = state_.lock_open("SOAPTurbo calculator is closed", true);
    const SoapTurboOptions& o = options_;
    validate_soapturbo_options(o);
    const std::int64_t count = soapturbo_feature_count(o);
    // A null result is refused unless nothing would be written: no atoms or zero columns.
    if (count != cols || (result == nullptr && batch.n_atoms > 0 && cols > 0))
        throw std::logic_error("internal SOAPTurbo feature layout mismatch");
    check_batch_species(batch, o.species);

    const std::string compression = normalize_soapturbo_compression(o.compression);
    const SoapTurboCompressionMap map = build_soapturbo_compression_map(o, compression);
    if (map.feature_count != cols) throw std::logic_error("internal SOAPTurbo feature layout mismatch");
    // Without atoms there is nothing to search or write: the control is
    // neither reset nor counted.
    if (batch.n_atoms == 0) return;

    SoapTurboCallData call;
    call.options = &o;
    call.map = &map;
    const std::size_t S = o.species.size();
    const SpeciesColumnMap columns = build_species_column_map(o.species);
    // An empty central_species makes every species central; otherwise only the listed ones.
    call.central.assign(S, o.central_species.empty() ? 1 : 0);
    for (const std::int32_t z : o.central_species) call.central[columns.at(z)] = 1;
    // A central atom of a structure writes its whole row, so the result needs
    // clearing only for atoms that are not central or belong to no structure.
    const bool every_row_written =
        batch.n_structures > 0 && std::find(call.central.begin(), call.central.end(), 0) ==
                                      call.central.end();
    // When every row gets written, the zero count is 0 and only the control is reset.
    reset_then_zero(&control, batch.n_structures, result,
                    every_row_written ? 0 : batch.n_atoms * cols, o.num_threads);
    fill_species_positions(batch, columns, 0, batch.n_atoms, call.atom_species);

    call.radial_offsets.assign(S + 1, 0);
    call.bases.reserve(S);
    call.centre_gaussian.resize(S);
    for (std::size_t s = 0; s < S; ++s) {
        call.bases.push_back(build_soapturbo_radial_basis(o, s));
        // Prefix sums of alpha_max give each species its block of radial rows: alpha_max {3, 5}
        // gives {0, 3, 8}, so N = 8.
        call.radial_offsets[s + 1] = call.radial_offsets[s] + o.alpha_max[s];
        call.max_alpha = std::max(call.max_alpha, o.alpha_max[s]);
    }
    // This needs the bases from the loop above; species without basis 1 and a nonzero central
    // weight keep an empty vector, which the kernel skips.
    for (std::size_t s = 0; s < S; ++s)
        if (o.basis == 1 && o.central_weight[s] != 0.0)
            call.centre_gaussian[s] = soapturbo_gaussian_centre_coefficients(call.bases[s], o, s);
    call.angular_norms = soapturbo_angular_norms(o.l_max);
    call.full_count = soapturbo_full_feature_count(o);

    check_neighbor_search(batch, o.rcut_hard);
    run_soapturbo_parallel(batch, o.num_threads, control, call, result, cols);
}

}  // namespace korvane
