"""Time and peak memory of build_neighbor_graph on growing supercells.

Each case runs in its own process so that its peak resident memory is its own.
Usage: python bench/neighbors.py [--max-atoms N] [--cutoff R]
"""

import argparse
import json
import os
import resource
import subprocess
import sys
import time

import numpy as np


def supercell(reps, a=3.6):
    """An fcc copper supercell of reps^3 conventional cells (4 atoms each)."""
    basis = np.array([[0, 0, 0], [0, 0.5, 0.5], [0.5, 0, 0.5], [0.5, 0.5, 0]])
    grid = np.array(np.meshgrid(*[np.arange(reps)] * 3, indexing="ij")).reshape(3, -1).T
    frac = (grid[:, None, :] + basis[None, :, :]).reshape(-1, 3) / reps
    cell = np.eye(3) * a * reps
    return np.full(len(frac), 29, dtype=np.int32), frac @ cell, cell


def run_case(reps, cutoff, threads):
    os.environ["OMP_NUM_THREADS"] = str(threads)
    import _tovarin
    numbers, positions, cell = supercell(reps)
    pbc = np.ones(3, dtype=np.int32)
    small = supercell(2)  # warm-up: starts the OpenMP thread pool
    _tovarin.build_neighbor_graph(small[0], small[1], small[2], pbc, cutoff)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    best = float("inf")
    repeats = 5 if len(numbers) < 20000 else 2
    for _ in range(repeats):
        t0 = time.perf_counter()
        out = _tovarin.build_neighbor_graph(numbers, positions, cell, pbc, cutoff)
        best = min(best, time.perf_counter() - t0)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps(dict(atoms=len(numbers), pairs=int(out[0][-1]), seconds=best,
                          peak_mb=peak / 1024.0, extra_mb=(peak - before) / 1024.0)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--max-atoms", type=int, default=100000)
    parser.add_argument("--cutoff", type=float, default=5.0)
    parser.add_argument("--case", nargs=2, type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.case:
        run_case(args.case[0], args.cutoff, args.case[1])
        return
    all_threads = os.cpu_count() or 1
    print(f"build_neighbor_graph, fcc Cu, cutoff {args.cutoff} A; threads 1 and {all_threads}")
    print(f"{'atoms':>8} {'pairs':>10} {'thr':>4} {'time s':>9} {'us/atom':>8} {'speed-up':>8} {'peak MB':>8} {'call MB':>8}")
    for reps in (3, 5, 8, 13, 19, 30):
        atoms = 4 * reps**3
        if atoms > args.max_atoms:
            break
        base = None
        for threads in (1, all_threads):
            res = subprocess.run([sys.executable, __file__, "--case", str(reps), str(threads),
                                  "--cutoff", str(args.cutoff)], capture_output=True, text=True, check=True)
            r = json.loads(res.stdout)
            base = base or r["seconds"]
            print(f"{r['atoms']:>8} {r['pairs']:>10} {threads:>4} {r['seconds']:>9.4f} "
                  f"{1e6 * r['seconds'] / r['atoms']:>8.2f} {base / r['seconds']:>8.2f} "
                  f"{r['peak_mb']:>8.1f} {r['extra_mb']:>8.1f}")


if __name__ == "__main__":
    main()
