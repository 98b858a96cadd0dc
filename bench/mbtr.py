"""compute_mbtr speed on 64-atom NaCl cells: one cell and a batch of 100, with
one thread and with all. Structure rows run one structure per unit and atom
rows one atom per unit, so one cell gains from threads only in the local cases.
Cases: distances (k2) and angles (k3), global and local, with the default
exponential weighting.

    .venv/bin/python bench/mbtr.py [--cells N] [--repeats N]
"""

import os
import sys

sys.path.insert(0, os.path.dirname(__file__))

from function_bench import main  # noqa: E402

ANGLES = dict(grid_min=0.0, grid_max=180.0, grid_sigma=2.0, grid_n=90)
CASES = {
    "k2 global": dict(geometry=1),
    "k2 local": dict(geometry=1, local=True),
    "k3 global": dict(geometry=3, **ANGLES),
    "k3 local": dict(geometry=3, local=True, **ANGLES),
}


def compute(case, *arrays):
    import _tovarin
    return _tovarin.compute_mbtr(*arrays, [11, 17], **CASES[case])


if __name__ == "__main__":
    main("compute_mbtr, species [11, 17], 50 distance points / 90 angle points", CASES, compute)
