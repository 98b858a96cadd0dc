#!/usr/bin/env bash
# Sets everything up, builds the module and runs the ASE example: descriptors of
# alloy cells and a ridge-regression fit of their energies.
source "$(dirname "${BASH_SOURCE[0]}")/scripts/bootstrap.sh"
install_module
"$PY" "$KORVANE_ROOT/examples/ase_regression.py"
