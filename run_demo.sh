#!/usr/bin/env bash
# Sets everything up, builds the module and runs a short demonstration.
source "$(dirname "${BASH_SOURCE[0]}")/scripts/bootstrap.sh"
install_module
"$PY" "$KORVANE_ROOT/bench/demo.py"
