"""compute_ead speed on 64-atom NaCl cells: one cell and a batch of 100, with
one thread and with all (one atom per unit of the parallel loop). Cutoff 6,
four eta and four rs values, degrees 2 and 4.

    .venv/bin/python bench/ead.py [--cells N] [--repeats N]
"""

import os
import sys

sys.path.insert(0, os.path.dirname(__file__))

from function_bench import main  # noqa: E402

RADIAL = dict(cutoff=6.0, eta=[0.05, 0.2, 0.8, 3.0], rs=[0.0, 1.5, 3.0, 4.5])
CASES = {
    "degree 2": dict(max_degree=2, **RADIAL),
    "degree 4": dict(max_degree=4, **RADIAL),
}


def compute(case, *arrays):
    import _tovarin
    return _tovarin.compute_ead(*arrays, **CASES[case])


if __name__ == "__main__":
    main("compute_ead, 4 eta x 4 rs", CASES, compute)
