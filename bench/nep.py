"""NEP descriptor throughput: a three-type NEP4 model (n_max 4 4, basis 8 8,
l_max 4 with the four-body and five-body invariants, cutoffs 6 and 4 A) on
64-atom cells, a batch of 1000 cells, with one thread and with all threads.

Usage: python bench/nep.py [--cells N] [--repeat R]
"""

import argparse
import os
import random
import tempfile
import time

import numpy as np

import _tovarin

SYMBOLS = {"Si": 14, "O": 8, "H": 1}


def write_model(path, seed=0):
    rng = random.Random(seed)
    n_radial, n_angular, basis, types, hidden = 4, 4, 8, len(SYMBOLS), 30
    features = (n_angular + 1) * 6 + n_radial + 1
    counts = [hidden * (features + 2) * types + 1,
              (n_radial + 1) * (basis + 1) * types * types,
              (n_angular + 1) * (basis + 1) * types * types]
    values = [rng.uniform(-1, 1) for _ in range(sum(counts))]
    values += [rng.uniform(0.5, 2.0) for _ in range(features)]
    with open(path, "w") as out:
        out.write(f"nep4 {types} {' '.join(SYMBOLS)}\ncutoff 6 4 100 100\n"
                  f"n_max {n_radial} {n_angular}\nbasis_size {basis} {basis}\n"
                  f"l_max 4 2 1\nANN {hidden} 0\n")
        for i in range(0, len(values), 8):
            out.write(" ".join(repr(v) for v in values[i:i + 8]) + "\n")


def batch(cells, atoms=64, seed=1):
    rng = np.random.default_rng(seed)
    edge = 8.6  # about the density of silica glass for 64 atoms
    base = np.diag([edge, edge, edge])
    cell_array = base + rng.uniform(-0.3, 0.3, (cells, 3, 3))
    frac = rng.uniform(0, 1, (cells, atoms, 3))
    positions = np.einsum("sai,sij->saj", frac, cell_array).reshape(-1, 3)
    numbers = rng.choice(list(SYMBOLS.values()), cells * atoms).astype(np.int32)
    pbc = np.ones((cells, 3), dtype=np.int32)
    offsets = np.arange(cells + 1, dtype=np.int64) * atoms
    return numbers, positions, cell_array, pbc, offsets


def timed(calc, arrays, repeat):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        out = calc.compute(*arrays)
        best = min(best, time.perf_counter() - start)
    return best, out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", type=int, default=1000)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "model.txt")
        write_model(path)
        arrays = batch(args.cells)
        results = {}
        for threads in (1, 0):
            options = _tovarin.NepOptions()
            options.model_path = path
            options.num_threads = threads
            calc = _tovarin.NepCalculator(options)
            seconds, out = timed(calc, arrays, args.repeat)
            results[threads] = out
            label = "1 thread" if threads == 1 else f"all ({os.cpu_count()} cores)"
            atoms = len(arrays[0])
            print(f"{label:>18}: {seconds * 1e3:9.1f} ms for {args.cells} cells "
                  f"({atoms} atoms, {out.shape[1]} features), "
                  f"{atoms / seconds / 1e3:8.1f} k atoms/s, result {out.nbytes / 2**20:.1f} MiB")
        print("serial and parallel rows identical:", np.array_equal(results[1], results[0]))


if __name__ == "__main__":
    main()
