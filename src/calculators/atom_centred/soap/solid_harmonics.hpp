#pragma once
// Real solid harmonics R_lm(v) = r^l Y_lm(v / r), orthonormal real spherical
// harmonics with the Condon-Shortley phase. Slot l^2 + l + m holds degree l,
// order m; negative m is the cosine type, positive m the sine type.
// `norms` is the (l_max+1) x (l_max+1) table sqrt((2l+1)/4pi (l-m)!/(l+m)!) at
// l*(l_max+1) + m, as built with the SOAP tables.

#include <cstdint>

#include "core/constants.hpp"

namespace korvane {

inline constexpr int kSolidHarmonicsMaxDegree = 20;

// Picks the method by l_max: closed forms up to 4, the Cartesian recurrence
// for 5, real_solid_harmonics_l6 for 6, the polar recurrence from 7 on.
// `out` and `scratch` hold (l_max+1)^2 values.
void real_solid_harmonics(double x, double y, double z, int l_max, const double* norms,
                          double* out, double* scratch);

// Closed forms up to degree 6; `norms` built for l_max = 6.
void real_solid_harmonics_l6(double x, double y, double z, const double* norms, double* out);

// The single methods, for any l_max they support.
void solid_harmonics_closed_forms(double x, double y, double z, int l_max, const double* norms,
                                  double* out);  // l_max <= 4
void solid_harmonics_cartesian(double x, double y, double z, int l_max, const double* norms,
                               double* out);  // l_max <= kSolidHarmonicsMaxDegree
void solid_harmonics_polar(double x, double y, double z, int l_max, const double* norms,
                           double* out, double* scratch);

// Literal closed forms for l_max 3 or 4 over `count` vectors at once, written
// slot-major: out[slot * count + e].
void literal_solid_harmonics(int l_max, const double* dx, const double* dy, const double* dz,
                             std::int64_t count, double* out);

}  // namespace korvane
