#pragma once
// Mathematical constants shared by the kernels, as the doubles nearest to
// their decimal digits. kTwoPi and kFourPi equal 2 kPi and 4 kPi exactly, and
// kSqrt2 equals std::sqrt(2.0).

namespace korvane {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kFourPi = 12.566370614359172;
constexpr double kSqrt2 = 1.4142135623730951;

static_assert(kTwoPi == 2.0 * kPi && kFourPi == 4.0 * kPi);

}  // namespace korvane
