#pragma once
// MLIP-4 uses the core's quad-double numbers under their old name.

#include "core/quad_double.hpp"

namespace korvane {

using Mtp4Quad = QuadDouble;

}  // namespace korvane
