/*
 * Reads the radial_basis entry of an MLIP-4 potential and precomputes, per kind, what
 * evaluate_radial_basis reads: thresholds, the Cinf exponent and prefactor, and the (A, B, C)
 * recurrence rows. The Cinf rows and prefactor come from cosine series at theta = arccos(1.25
 * mindist/maxdist), while the Vdw rows are copied from a fixed table. Chebyshev uses neither, and
 * VdwDamped keeps only its parameter list. A rejected value throws invalid_argument and leaves the
 * fields set before the check in place.
 */
#include "calculators/potential_models/mtp/mlip4/mlip4_radial_basis.hpp"

#include <stdexcept>

namespace korvane {

namespace {

// Cosine-series coefficients of the Cinf prefactor, sum_j T0[j] cos(2 j theta)
// with theta = arccos(1.25 f).
constexpr double kCinfPrefactorSeries[26] = {
    6.598475130317484,       -4.486925113119175,      0.7496714847137209,
    -0.08441513980264906,    0.006887063375835999,    -0.00047838567375194243,
    2.2093325830418913e-05,  -1.8454904855839844e-06, -8.554433936835119e-08,
    -2.982686951740625e-08,  -5.892365949133273e-09,  -1.2802527652642414e-09,
    -2.777453642358751e-10,  -6.094063790876926e-11,  -1.348085858745822e-11,
    -3.004282842016014e-12,  -6.739089630156531e-13,  -1.520525930680874e-13,
    -3.4487286159652e-14,    -7.8591405857736e-15,    -1.7986686386677e-15,
    -4.13261515722e-16,      -9.53039079889e-17,      -2.21086369711e-17,
    -5.392575066e-18,        -1.19016224866e-18};

#include "calculators/potential_models/mtp/mlip4/mlip4_cinf_table.inc"

// Recurrence (A, B, C) of the polynomials orthonormal under s^6 e^(2/(s-1));
// row 0 is never used.
constexpr double kVdwRecurrence[21][3] = {
    {0.0, 0.0, 0.0},
    {8.872487187883284, -0.5422673965908963, 0.0},
    {6.792512682983876, -0.5091137723402054, -0.11270796776868278},
    {5.972002400505755, -0.49087114241565555, -0.14722092496126352},
    {5.530598320075912, -0.48035575337826497, -0.16744802378433613},
    {5.255319423424717, -0.4740985766689242, -0.1808122633621807},
    {5.067596302630623, -0.47032060045247903, -0.19028339087109822},
    {4.9315709616362255, -0.46805169339824887, -0.19733221438355172},
    {4.82855147527615, -0.46673400566672774, -0.2027751415885972},
    {4.74785129937756, -0.4660322465482525, -0.2071014475294185},
    {4.682927545738707, -0.46573736030877994, -0.21062159215708787},
    {4.629555818318056, -0.4657149683071808, -0.21354163399558965},
    {4.584890170484104, -0.46587647915647734, -0.21600344379545805},
    {4.546945216517202, -0.4661622475210167, -0.2181077327517342},
    {4.514294869328139, -0.4665314145160493, -0.21992787517373352},
    {4.4858890321049545, -0.466955593424251, -0.22151853809869307},
    {4.460937755716289, -0.46741484165219815, -0.22292125214046166},
    {4.438835621855327, -0.4678950315618141, -0.22416811324448324},
    {4.419110980184993, -0.46838609928224884, -0.22528430543278916},
    {4.401391023970225, -0.4688808571975269, -0.2262898588616433},
    {4.385377236254711, -0.4693741757292287, -0.2272008995687825}};

// sum_j coeffs[j] cos(2 j theta), j from 25 down to 0.
double cosine_series(const double* coeffs, double theta) {
    // Terms are added from j = 25 down to 0. At theta = pi/2, which is mindist 0, cos(2 j theta)
    // is (-1)^j, so the sum is the alternating sum of the coefficients.
    double sum = 0.0;
    for (int j = 25; j >= 0; --j) sum = sum + std::cos((j + j) * theta) * coeffs[j];
    return sum;
}

[[noreturn]] void throw_radial(const char* message) { throw std::invalid_argument(message); }

}  // namespace

void read_radial_basis(Mtp4RadialBasis& basis, const std::string& class_name,
                       const JsonValue& params) {
    basis.class_name = class_name;
    // class_name and basis_size are set before any kind is chosen, so they stay set even when a
    // later check throws.
    basis.basis_size = json_int(json_member(params, "basis_size"));
    if (class_name == "RadialBasisVdwDamped") {
        basis.kind = Mtp4RadialKind::VdwDamped;
        // VdwDamped takes its range from cutoff and fixes mindist at 0. maxdist_sq, sq_threshold
        // and recurrence are left untouched, because its evaluation reads only the parameter list.
        basis.maxdist = json_number(json_member(params, "cutoff"));
        basis.mindist = 0.0;
        if (json_has_member(params, "params")) {
            for (const JsonValue& v : json_member(params, "params").items)
                basis.vdw_damped_params.push_back(json_number(v));
        } else {
            // Evaluation reads p[0], p[1] and p[2 + species index], so these four defaults cover
            // species 0 and 1.
            basis.vdw_damped_params = {-0.33528, 2.86229, 1.001, 1.452};
        }
        // Only the two shared values are required here; the calculator checks each batch atom's
        // species against the list length.
        if ((basis.basis_size != 1 && basis.basis_size != 2) || !(basis.maxdist > 0) ||
            basis.vdw_damped_params.size() < 2)
            throw_radial("invalid MLIP-4 RadialBasisVdwDamped parameters");
        return;
    }
    basis.mindist = json_number(json_member(params, "mindist"));
    basis.maxdist = json_number(json_member(params, "maxdist"));
    // The negated comparison also rejects NaN distances. The cap of 21 matches the row count of
    // kVdwRecurrence.
    if (basis.basis_size < 1 || basis.basis_size > 21 || !(basis.maxdist > basis.mindist) ||
        basis.mindist < 0)
        throw_radial("invalid MLIP-4 radial basis parameters");
    const std::size_t K = static_cast<std::size_t>(basis.basis_size);
    basis.maxdist_sq = basis.maxdist * basis.maxdist;
    // There is one zeroed row per basis function; Chebyshev keeps them all zero.
    basis.recurrence.assign(K, {0.0, 0.0, 0.0});
    if (class_name == "RadialBasisCinf") {
        basis.kind = Mtp4RadialKind::Cinf;
        const double f = basis.mindist / basis.maxdist;
        // The series cover f up to 0.8; beyond, arccos(1.25 f) has no real
        // value and every value inside the threshold would be NaN.
        if (!(1.25 * f <= 1.0)) throw_radial("invalid MLIP-4 radial basis parameters");
        // Cinf values are zero from (f + 49)/50 of maxdist_sq on; for example f = 0.5 gives 0.99
        // maxdist_sq.
        basis.sq_threshold = ((f + 49) * basis.maxdist_sq) / 50;
        // With f = 0.5 this is −1.5; evaluation divides it by 1 − r2/maxdist_sq before
        // exponentiating.
        basis.cinf_exponent = (1 - f * f) * (-2);
        const double theta = std::acos(1.25 * f);
        for (std::size_t h = 0; h < K; ++h)
            for (int i = 0; i < 3; ++i)
                basis.recurrence[h][static_cast<std::size_t>(i)] =
                    cosine_series(kCinfRecurrenceSeries[h][i], theta);
        basis.cinf_prefactor = cosine_series(kCinfPrefactorSeries, theta);
        return;
    }
    if (class_name == "RadialBasisVdw") {
        basis.kind = Mtp4RadialKind::Vdw;
        // Vdw needs a strictly positive mindist, which is stricter than the shared check.
        if (!(basis.mindist > 0)) throw_radial("RadialBasisVdw requires mindist > 0");
        for (std::size_t h = 0; h < K; ++h)
            basis.recurrence[h] = {kVdwRecurrence[h][0], kVdwRecurrence[h][1],
                                   kVdwRecurrence[h][2]};
        // This matches evaluation, which at or below 1.02 mindist^2 sets only out[0] = 2.5.
        basis.sq_threshold = basis.mindist * basis.mindist * 1.02;
        return;
    }
    if (class_name == "RadialBasisChebyshev") {
        basis.kind = Mtp4RadialKind::Chebyshev;
        return;
    }
    // Any other class name ends here, with class_name and basis_size already written.
    throw_radial("unsupported native MLIP-4 radial basis JSON class");
}

}  // namespace korvane
