#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz with clang, AddressSanitizer and
# UBSan, and runs each one on a copy of its seed corpus.
#   scripts/fuzz.sh [SECONDS]   explore for SECONDS per target (default 60)
#   scripts/fuzz.sh --ci        fixed seed and number of runs per target
# Exits non-zero at the first crash or sanitizer report; the reproducer is left
# in build/fuzz/findings/.
source "$(dirname "${BASH_SOURCE[0]}")/bootstrap.sh"
export PATH="$VENV/bin:$PATH"

# True when clang++, libFuzzer's runtime and an omp.h that clang finds are all
# there. Debian's libomp-14-dev puts omp.h in clang's own resource folder
# (which clang searches by itself), not under /usr/include.
have_clang() {
    command -v clang++ >/dev/null 2>&1 || return 1
    local resource
    resource="$(clang++ -print-resource-dir 2>/dev/null)" || return 1
    [ -f "$resource/include/omp.h" ] || [ -f /usr/include/omp.h ] || return 1
    compgen -G "$resource/lib/*/libclang_rt.fuzzer*.a" >/dev/null
}

# Installs clang, its sanitizer runtimes and libomp with apt only when missing.
install_clang() {
    have_clang && return 0
    command -v apt-get >/dev/null 2>&1 || return 1
    local sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get install -y --no-install-recommends clang libclang-rt-14-dev libomp-14-dev >/dev/null 2>&1 ||
        { $sudo apt-get update >/dev/null 2>&1 &&
          $sudo apt-get install -y --no-install-recommends clang libclang-rt-14-dev libomp-14-dev >/dev/null 2>&1; }
    have_clang
}

MODE="explore"; SECONDS_PER_TARGET=60
if [ "${1:-}" = "--ci" ]; then MODE="ci"; elif [ -n "${1:-}" ]; then SECONDS_PER_TARGET="$1"; fi
# Runs that take some 10 to 30 s per target on one core.
CI_RUNS="${KORVANE_FUZZ_CI_RUNS:-400000}"

if ! install_clang; then
    if [ "$MODE" = "ci" ]; then
        echo "fuzz: clang is not available here; the fuzz targets are skipped" >&2
        exit 0
    fi
    echo "error: clang, its sanitizer runtimes and libomp are required" >&2
    exit 1
fi

BUILD="$KORVANE_ROOT/build/fuzz"
CXX=clang++ cmake -S "$KORVANE_ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKORVANE_BUILD_MODULE=OFF -DKORVANE_BUILD_CPP_TESTS=OFF -DKORVANE_BUILD_FUZZERS=ON >/dev/null
cmake --build "$BUILD" -j "$(nproc 2>/dev/null || echo 2)" >/dev/null

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
mkdir -p "$BUILD/findings"
# Inputs the fuzzer adds go to a scratch copy of the seeds, never to the seeds.
SCRATCH="$(mktemp -d)"
trap 'rm -rf "$SCRATCH"' EXIT
status=0
for target in "$BUILD"/*_fuzz; do
    name="$(basename "$target" _fuzz)"
    seeds="$KORVANE_ROOT/tests/fuzz/corpus/$name"
    work="$SCRATCH/$name"
    mkdir -p "$work"
    cp "$seeds"/* "$work"/ 2>/dev/null || true
    if [ "$MODE" = "ci" ]; then
        args=(-seed=1 -runs="$CI_RUNS")
    else
        args=(-max_total_time="$SECONDS_PER_TARGET")
    fi
    log="$SCRATCH/$name.log"
    if "$target" "${args[@]}" -max_len=8192 -rss_limit_mb=2048 -malloc_limit_mb=1024 -timeout=10 \
            -artifact_prefix="$BUILD/findings/$name-" -print_final_stats=1 "$work" >"$log" 2>&1; then
        runs="$(grep -m1 'stat::number_of_executed_units' "$log" | awk '{print $2}')"
        echo "fuzz $name: ${runs:-?} executions, no findings"
    else
        cp "$log" "$BUILD/findings/$name.log"
        echo "fuzz $name: FINDING (see $BUILD/findings/)" >&2
        tail -40 "$log" >&2
        status=1
    fi
done
exit $status
