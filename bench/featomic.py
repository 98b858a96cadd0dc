"""Featomic spherical expansion and power spectrum (default parameters: cutoff 6,
density width 0.3, max_radial 6, max_angular 4) on one 64-atom rocksalt cell and
a batch of 100 such cells, and LODE (exponent 1, k_cutoff 2.5) on a batch of 20
such cells; one thread and all threads.

Prints the time per atom, the speed-up and parallel efficiency, checks that the
thread counts agree bit for bit, and prints the peak resident memory.
Usage: python bench/featomic.py [--structures 100] [--threads N]
"""

import argparse
import os

# NumPy's BLAS threads would otherwise spin on the cores the benchmark measures.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import resource
import time

import numpy as np

import _tovarin
from cells import batch  # jittered 64-atom NaCl cells


def best_time(data, threads, repeats, **kwargs):
    best, out = float("inf"), None
    for _ in range(repeats):
        start = time.perf_counter()
        out = _tovarin.compute_featomic_spherical(*data, [11, 17], num_threads=threads, **kwargs)
        best = min(best, time.perf_counter() - start)
    return best, out


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--structures", type=int, default=100)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    args = parser.parse_args()

    cases = [
        ("expansion, one 64-atom cell", batch(1), dict(kind=0)),
        ("expansion, %d cells" % args.structures, batch(args.structures), dict(kind=0)),
        ("power spectrum, one cell", batch(1), dict(kind=3)),
        ("power spectrum, %d cells" % args.structures, batch(args.structures), dict(kind=3)),
        ("LODE, 20 cells", batch(20), dict(kind=4, exponent=1)),
    ]
    print("Featomic spherical functions, 2 species, defaults (cutoff 6, max_radial 6, max_angular 4)")
    for label, data, kwargs in cases:
        atoms = len(data[0])
        best_time(data, args.threads, 1, **kwargs)  # warm-up: bases and caches
        serial, ref = best_time(data, 1, args.repeats, **kwargs)
        parallel, out = best_time(data, args.threads, args.repeats, **kwargs)
        assert np.array_equal(out, ref), "thread counts disagree"
        speedup = serial / parallel
        print("%-30s %5d cols | 1 thread %9.2f us/atom | %d threads %9.2f us/atom | "
              "speed-up %5.2f | efficiency %5.1f%%"
              % (label, ref.shape[1], 1e6 * serial / atoms, args.threads, 1e6 * parallel / atoms,
                 speedup, 100.0 * speedup / args.threads))
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print("peak resident memory: %.1f MiB" % peak)


if __name__ == "__main__":
    main()
