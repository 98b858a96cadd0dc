#pragma once
// Mathematical constants shared by the kernels, as the doubles nearest to
// their decimal digits.

namespace korvane {

constexpr double kPi = 3.141592653589793;

}  // namespace korvane
