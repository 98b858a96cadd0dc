#pragma once
// Orthonormal real spherical harmonics of a direction.

#include <cstdint>
#include <vector>

namespace korvane {

// Y_lm of the direction of (x, y, z) for l = 0 .. l_max, at index l(l + 1) + m;
// Y_1,-1, Y_10, Y_11 are proportional to y, z, x. The zero vector is taken
// along +z. `scratch` holds the (l_max + 1)(l_max + 2)/2 normalised
// associated Legendre values. Both lists are resized here.
void real_spherical_harmonics(double x, double y, double z, std::int32_t l_max,
                              std::vector<double>& values, std::vector<double>& scratch);

}  // namespace korvane
