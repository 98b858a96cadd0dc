#pragma once
// Constants and elementary functions in quad-double precision, for the
// overlap matrices that are formed exactly before their inverse square root.

#include "core/quad_double.hpp"

namespace korvane {

QuadDouble quad_pi();

// exp(a) for |a| below about 700: a = k ln 2 + r, exp(r / 1024) by its Taylor
// series, squared ten times, scaled by 2^k.
QuadDouble quad_exp(const QuadDouble& a);

// erf(x) = 2/sqrt(pi) exp(-x^2) sum over n of 2^n x^(2n+1) / (2n+1)!!, a series
// of positive terms; 1 to every digit from x = 13 on (erfc(13) < 1e-75).
QuadDouble quad_erf(const QuadDouble& x);

}  // namespace korvane
