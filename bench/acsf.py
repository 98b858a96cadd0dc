"""ACSF throughput: 20 G2 and 30 G4 functions on 64-atom NaCl cells.

Times one cell (atom-parallel path) and a batch of cells (structure-parallel
path), on one thread and on all threads. Usage: python bench/acsf.py [--cells N]
"""

import argparse
import os
import time

import numpy as np

import _tovarin


def nacl_supercell(rng, a=5.64, reps=2, jitter=0.1):
    fcc = np.array([[0, 0, 0], [0, 0.5, 0.5], [0.5, 0, 0.5], [0.5, 0.5, 0]])
    basis = np.vstack([fcc, fcc + [0.5, 0, 0]]) % 1.0
    numbers = np.array([11] * 4 + [17] * 4, dtype=np.int32)
    grid = np.array([[i, j, k] for i in range(reps) for j in range(reps) for k in range(reps)])
    frac = (basis[None, :, :] + grid[:, None, :]).reshape(-1, 3) / reps
    cell = np.eye(3) * a * reps
    positions = frac @ cell + rng.normal(0.0, jitter, (len(frac), 3))
    return np.tile(numbers, len(grid)), positions, cell


def batch(structures):
    numbers = np.concatenate([s[0] for s in structures])
    positions = np.concatenate([s[1] for s in structures])
    cells = np.stack([s[2] for s in structures])
    offsets = np.concatenate([[0], np.cumsum([len(s[0]) for s in structures])]).astype(np.int64)
    return numbers, positions, cells, np.ones((len(structures), 3), np.int32), offsets


def options(num_threads):
    o = _tovarin.AcsfOptions()
    o.species = [11, 17]
    o.r_cut = 6.0
    g2 = [(eta, rs) for eta in (0.003, 0.01, 0.03, 0.1, 0.3, 0.6, 1.0, 1.6, 2.5, 4.0)
          for rs in (0.0, 2.8)]
    g4 = [(eta, zeta, lam) for eta in (0.001, 0.005, 0.02, 0.05, 0.1)
          for zeta in (1.0, 2.0, 4.0) for lam in (1.0, -1.0)]
    o.g2_params = [v for p in g2 for v in p]
    o.g4_params = [v for p in g4 for v in p]
    o.n_g2, o.n_g4 = len(g2), len(g4)
    o.num_threads = num_threads
    return o


def best_time(calc, arrays, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        out = calc.compute(*arrays)
        times.append(time.perf_counter() - start)
    return min(times), out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", type=int, default=1000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    cells = [nacl_supercell(rng) for _ in range(args.cells)]
    one, many = batch(cells[:1]), batch(cells)
    all_threads = os.cpu_count()
    print(f"ACSF, 2 species, 20 G2 + 30 G4, r_cut 6.0, "
          f"{_tovarin.AcsfCalculator(options(1)).feature_count} columns")
    reference = None
    for threads in (1, 0):
        calc = _tovarin.AcsfCalculator(options(threads))
        label = "1 thread" if threads == 1 else f"all threads ({all_threads})"
        t1, _ = best_time(calc, one, args.repeat * 3)
        tb, out = best_time(calc, many, args.repeat)
        if reference is None:
            reference = out
        assert np.array_equal(out, reference), "thread counts disagree"
        print(f"{label:>18}: one 64-atom cell {t1 * 1e3:8.2f} ms"
              f" | {args.cells} cells {tb:7.3f} s ({len(many[0]) / tb:,.0f} atoms/s)")
    print(f"result of the batch: {reference.nbytes / 2**20:.1f} MiB")


if __name__ == "__main__":
    main()
