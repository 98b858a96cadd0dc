#!/usr/bin/env bash
# Builds the C++ tests and the module with AddressSanitizer and UBSan and runs
# the whole test suite against them. The sanitized module goes into its own
# environment, .venv-sanitize, so the normal build is left alone.
#   scripts/sanitize.sh [pytest arguments]
source "$(dirname "${BASH_SOURCE[0]}")/bootstrap.sh"
export PATH="$VENV/bin:$PATH"
JOBS="$(nproc 2>/dev/null || echo 2)"
ASAN_LIB="$(g++ -print-file-name=libasan.so)"
UBSAN_LIB="$(g++ -print-file-name=libubsan.so)"

export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

BUILD="$KORVANE_ROOT/build/sanitize"
cmake -S "$KORVANE_ROOT" -B "$BUILD/cpp-tests" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKORVANE_BUILD_MODULE=OFF -DKORVANE_BUILD_CPP_TESTS=ON -DKORVANE_SANITIZE=ON >/dev/null
cmake --build "$BUILD/cpp-tests" -j "$JOBS"
ctest --test-dir "$BUILD/cpp-tests" --output-on-failure -j "$JOBS"

SVENV="$KORVANE_ROOT/.venv-sanitize"
if [ ! -x "$SVENV/bin/python" ]; then
    "$("$PY" -c 'import sys; print(sys._base_executable)')" -m venv "$SVENV"
fi
"$SVENV/bin/python" -m pip install --quiet "${KORVANE_PACKAGES[@]}"
"$SVENV/bin/python" -m pip install --quiet --no-build-isolation \
    -Cbuild-dir="$BUILD/module" -Ccmake.build-type=RelWithDebInfo \
    -Ccmake.define.KORVANE_SANITIZE=ON "$KORVANE_ROOT"

cd "$KORVANE_ROOT"
# Python itself is not sanitized: the runtimes are preloaded, leaks not reported,
# and tests that cap the address space (the shadow memory exceeds any cap) skipped.
KORVANE_SANITIZERS=1 LD_PRELOAD="$ASAN_LIB:$UBSAN_LIB" \
    "$SVENV/bin/python" -m pytest -q -p no:cacheprovider tests/python "$@"
