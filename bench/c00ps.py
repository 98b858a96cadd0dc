"""Per-atom C00PS-MLFF speed: one 64-atom cell (atom-parallel) and a batch of
such cells (structure-parallel), with one thread and with all of them.

Defaults: n_radial 8, l_max 4, two species (Na, Cl), r_cut 6, cosine cutoff.
Prints the time per atom, the speed-up and parallel efficiency, and the peak
resident memory of the process before and after the batch.
Usage: python bench/c00ps.py [--structures N] [--repeats R] [--threads T]
"""

import argparse
import hashlib
import os

# NumPy's BLAS threads would otherwise spin on the cores the benchmark measures.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import resource
import time

import _tovarin
from cells import batch


def calculator(threads):
    o = _tovarin.C00PSMlffOptions()
    o.species = [11, 17]
    o.num_threads = threads
    return _tovarin.C00PSMlffCalculator(o)


def best_time(calc, data, repeats):
    """Best wall time of `repeats` calls, and a digest of the result (no two
    results are alive at once, so the peak memory is that of one call)."""
    best, digest = float("inf"), None
    for _ in range(repeats):
        start = time.perf_counter()
        out = calc.compute(*data)
        best = min(best, time.perf_counter() - start)
        digest, size = hashlib.sha256(out.data).hexdigest(), out.nbytes
        del out
    return best, digest, size


def peak_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--structures", type=int, default=1000)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    args = parser.parse_args()

    serial_calc, parallel_calc = calculator(1), calculator(args.threads)
    print("C00PS-MLFF, n_radial 8, l_max 4, 2 species, r_cut 6, radial counts %s, %d features"
          % (serial_calc.radial_counts, serial_calc.feature_count))
    for label, count in (("one 64-atom cell", 1), ("batch of %d cells" % args.structures, args.structures)):
        data = batch(count)
        atoms = len(data[0])
        before = peak_mib()
        parallel_calc.compute(*data)  # warm-up
        repeats = args.repeats * (10 if count == 1 else 1)  # one cell: a few ms a call
        serial, a, size = best_time(serial_calc, data, repeats)
        parallel, b, _ = best_time(parallel_calc, data, repeats)
        assert a == b, "thread counts disagree"
        speedup = serial / parallel
        print("%-22s 1 thread %8.2f us/atom | %d threads %8.2f us/atom | speed-up %5.2f | efficiency %5.1f%%"
              % (label, 1e6 * serial / atoms, args.threads, 1e6 * parallel / atoms, speedup,
                 100.0 * speedup / args.threads))
        print("%-22s result %.1f MiB, peak resident memory %.1f MiB before, %.1f MiB after"
              % ("", size / 2**20, before, peak_mib()))


if __name__ == "__main__":
    main()
