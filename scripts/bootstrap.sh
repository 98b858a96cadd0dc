# Sourced by run_demo.sh and run_tests.sh: finds Python 3.12 and prepares the
# local virtual environment .venv with what the build and the tests need.
set -euo pipefail

KORVANE_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
VENV="$KORVANE_ROOT/.venv"

find_python312() {
    local candidate
    for candidate in python3.12 "$(command -v pyenv >/dev/null 2>&1 && pyenv root)"/versions/3.12*/bin/python3.12 \
                     /root/.pyenv/versions/3.12*/bin/python3.12 /usr/local/bin/python3.12 /usr/bin/python3.12; do
        [ -n "$candidate" ] || continue
        if "$candidate" -c 'import sys; sys.exit(0 if sys.version_info[:2] == (3, 12) else 1)' >/dev/null 2>&1; then
            echo "$candidate"
            return 0
        fi
    done
    return 1
}

if [ ! -x "$VENV/bin/python" ]; then
    if ! PY312="$(find_python312)"; then
        echo "error: Python 3.12 is required (python3.12 on PATH or under pyenv) and was not found" >&2
        exit 1
    fi
    "$PY312" -m venv "$VENV"
fi
PY="$VENV/bin/python"
"$PY" -m pip install --quiet --upgrade pip >/dev/null
# What the build and the tests need (SciPy and mpmath are the tests' oracles).
KORVANE_PACKAGES=("pybind11>=3.0.1,<3.1" "scikit-build-core>=0.10" "numpy>=1.26" "pytest>=8" cmake ninja "scipy>=1.11" "mpmath>=1.3")
"$PY" -m pip install --quiet "${KORVANE_PACKAGES[@]}"

# Builds and installs the module into .venv.
install_module() {
    "$PY" -m pip install --quiet --no-build-isolation "$KORVANE_ROOT"
}
