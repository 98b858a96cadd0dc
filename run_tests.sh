#!/usr/bin/env bash
# Sets everything up, then builds and runs every test: the C++ unit tests
# (ctest), the Python tests (pytest) and, where clang can be installed, a fixed
# run of every model-file fuzz target.
source "$(dirname "${BASH_SOURCE[0]}")/scripts/bootstrap.sh"

if [ ! -f /usr/include/gtest/gtest.h ]; then
    if command -v apt-get >/dev/null 2>&1; then
        SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO="sudo"
        $SUDO apt-get install -y --no-install-recommends libgtest-dev >/dev/null 2>&1 || {
            $SUDO apt-get update >/dev/null && $SUDO apt-get install -y --no-install-recommends libgtest-dev >/dev/null; }
    else
        echo "error: GoogleTest (libgtest-dev) is required for the C++ tests" >&2
        exit 1
    fi
fi

export PATH="$VENV/bin:$PATH"
JOBS="$(nproc 2>/dev/null || echo 2)"
cmake -S "$KORVANE_ROOT" -B "$KORVANE_ROOT/build/cpp-tests" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DKORVANE_BUILD_MODULE=OFF -DKORVANE_BUILD_CPP_TESTS=ON >/dev/null
cmake --build "$KORVANE_ROOT/build/cpp-tests" -j "$JOBS"
ctest --test-dir "$KORVANE_ROOT/build/cpp-tests" --output-on-failure -j "$JOBS"

install_module
cd "$KORVANE_ROOT"
# One BLAS thread: the tests' small dense solves only lose time to a threaded
# BLAS, most on a loaded machine.
OPENBLAS_NUM_THREADS=1 "$PY" -m pytest -q tests/python "$@"

"$KORVANE_ROOT/scripts/fuzz.sh" --ci
