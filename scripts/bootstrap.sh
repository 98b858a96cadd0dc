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

# What the build and the tests need: the build requirements, the dependencies
# and the test extra of pyproject.toml (one list for `pip install .[test]` and
# for this script), plus the CMake and Ninja that the C++ tests build with.
# Only requirements that the environment does not satisfy are installed, so a
# run after the first one asks no package index.
#   requirements PYTHON all|missing   prints the list, or what PYTHON lacks of it
requirements() {
    "$1" - "$KORVANE_ROOT/pyproject.toml" "$2" <<'PYTHON'
import sys
import tomllib
from importlib import metadata

from pip._vendor.packaging.requirements import Requirement

with open(sys.argv[1], "rb") as f:
    project = tomllib.load(f)
wanted = (project["build-system"]["requires"] + project["project"]["dependencies"]
          + project["project"]["optional-dependencies"]["test"] + ["cmake", "ninja"])


def installed(requirement):
    try:
        version = metadata.version(requirement.name)
    except metadata.PackageNotFoundError:
        return False
    return requirement.specifier.contains(version, prereleases=True)


def satisfied(text):
    requirement = Requirement(text)
    if requirement.marker is not None and not requirement.marker.evaluate():
        return True
    if not installed(requirement):
        return False
    # An extra such as dask[distributed] also needs the packages it adds.
    for extra in requirement.extras:
        for line in metadata.requires(requirement.name) or []:
            added = Requirement(line)
            if (added.marker is not None and "extra" in str(added.marker)
                    and added.marker.evaluate({"extra": extra}) and not installed(added)):
                return False
    return True


for text in wanted:
    if sys.argv[2] == "all" or not satisfied(text):
        print(text)
PYTHON
}

KORVANE_PACKAGES_TEXT="$(requirements "$PY" all)"
mapfile -t KORVANE_PACKAGES <<<"$KORVANE_PACKAGES_TEXT"
KORVANE_MISSING_TEXT="$(requirements "$PY" missing)"
mapfile -t KORVANE_MISSING <<<"$KORVANE_MISSING_TEXT"
[ -n "$KORVANE_MISSING_TEXT" ] || KORVANE_MISSING=()
if [ "${#KORVANE_MISSING[@]}" -gt 0 ]; then
    "$PY" -m pip install --quiet "${KORVANE_MISSING[@]}"
fi

# Builds and installs the module into .venv.
install_module() {
    "$PY" -m pip install --quiet --no-build-isolation "$KORVANE_ROOT"
}
