"""Moment-tensor descriptor timings: native and MLIP-2 modes on one 64-atom
cell and on a batch of 1000 eight-atom cells, with one thread and with all.

    PYTHONPATH=build/dev python bench/mtp.py [--repeats N]
"""

import argparse
import os
import sys
import tempfile
import time
from itertools import combinations_with_replacement
from math import factorial

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))

import _tovarin  # noqa: E402
from model_files import batch_dict, mlip2_text  # noqa: E402


def jittered_cell(rng, n_side, spacing=2.3):
    grid = np.array([(i, j, k) for i in range(n_side) for j in range(n_side)
                     for k in range(n_side)], float)
    positions = (grid + rng.uniform(-0.15, 0.15, grid.shape)) * spacing
    numbers = rng.choice([14, 8], len(grid)).astype(np.int32)
    return numbers, positions, np.eye(3) * (n_side * spacing)


def rank3_recipe(funcs_count):
    """Every monomial of rank 0..3 per radial function, and the squared norms
    of the rank 1..3 tensors (multinomial weights) as the mapped moments."""
    basic, times, mapping = [], [], []
    by_rank = []
    for mu in range(funcs_count):
        ranks = {}
        for rank in range(4):
            rows = []
            for combo in combinations_with_replacement(range(3), rank):
                powers = [combo.count(axis) for axis in range(3)]
                weight = factorial(rank) // (factorial(powers[0]) * factorial(powers[1]) *
                                             factorial(powers[2]))
                rows.append((len(basic), weight))
                basic.append((mu, *powers))
            ranks[rank] = rows
        by_rank.append(ranks)
        mapping.append(ranks[0][0][0])
    count = len(basic)
    for mu in range(funcs_count):
        for rank in (1, 2, 3):
            for index, weight in by_rank[mu][rank]:
                times.append((index, index, weight, count))
            mapping.append(count)
            count += 1
    return basic, times, mapping, count


def timed(calc, batch, repeats):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        out = calc.compute(**batch)
        best = min(best, time.perf_counter() - start)
    return best, out.shape


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    rng = np.random.default_rng(7)
    batches = {
        "64-atom cell": batch_dict([jittered_cell(rng, 4)]),
        "1000 x 8-atom cells": batch_dict([jittered_cell(rng, 2) for _ in range(1000)]),
    }
    basic, times, mapping, count = rank3_recipe(3)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "bench.mtp")
        with open(path, "w") as f:
            f.write(mlip2_text(species_count=2, min_dist=1.0, max_dist=5.0, basis_size=8,
                               funcs_count=3, basic=basic, times=times, mapping=mapping,
                               moments_count=count))
        modes = {}
        for threads in (1, 0):
            native = _tovarin.MtpOptions()
            native.species = [14, 8]
            native.min_dist, native.max_dist = 1.0, 5.0
            native.radial_basis_size, native.radial_funcs_count, native.max_rank = 6, 1, 4
            native.num_threads = threads
            mlip2 = _tovarin.MtpOptions()
            mlip2.species = [14, 8]
            mlip2.potential_path = path
            mlip2.num_threads = threads
            modes[("native R=4 t=12", threads)] = _tovarin.MtpCalculator(native)
            modes[(f"MLIP-2 {len(basic)} basic moments", threads)] = _tovarin.MtpCalculator(mlip2)
        print(f"threads available: {os.cpu_count()}")
        for (mode, threads), calc in modes.items():
            for name, batch in batches.items():
                seconds, shape = timed(calc, batch, args.repeats)
                label = "1" if threads == 1 else "all"
                print(f"{mode:28s} {name:22s} threads={label:3s} {seconds * 1e3:9.2f} ms  "
                      f"rows x cols = {shape[0]} x {shape[1]}")


if __name__ == "__main__":
    main()
