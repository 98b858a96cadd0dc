"""compute_pyxtal speed on a 64-atom rocksalt cell: the SO(3) power spectrum
(kind 0) and the SO(4) bispectrum at twojmax 6 (kind 1 with l_max 3, and
kind 3 with twojmax 6), on one thread and on all threads.

compute_pyxtal takes its thread count from the OpenMP runtime, so each thread
count runs in its own process with OMP_NUM_THREADS set. Prints the time per
atom of one cell and of a batch of cells, the speed-up over one thread, and
the peak resident memory of each process; checks that the rows agree bit for
bit. Usage: python bench/pyxtal.py [--cells N] [--repeat R]
"""

import argparse
import hashlib
import json
import os
import resource
import subprocess
import sys
import time

from cells import batch  # jittered 64-atom NaCl cells

CASES = [
    ("kind 0 (n_max 3, l_max 3)", dict(kind=0)),
    ("kind 1 (jmax 6)", dict(kind=1, l_max=3)),
    ("kind 3 (twojmax 6)", dict(kind=3, twojmax=6)),
]
CUTOFF = 5.0


def best_time(arrays, kwargs, repeat):
    import _tovarin

    best, out = float("inf"), None
    for _ in range(repeat):
        start = time.perf_counter()
        out = _tovarin.compute_pyxtal(*arrays, cutoff=CUTOFF, **kwargs)
        best = min(best, time.perf_counter() - start)
    return best, out


def worker(cells, repeat):
    one, many = batch(1), batch(cells)
    report = {}
    for name, kwargs in CASES:
        t1, rows = best_time(one, kwargs, repeat * 3)
        tb, rows_many = best_time(many, kwargs, repeat)
        digest = hashlib.sha256(rows.tobytes() + rows_many.tobytes()).hexdigest()
        report[name] = dict(one=t1, many=tb, columns=rows.shape[1], digest=digest)
    report["peak_mib"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps(report))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", type=int, default=16)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(args.cells, args.repeat)
        return

    all_threads = os.cpu_count() or 1
    load = os.getloadavg()[0]
    runs = {}
    for threads in (1, all_threads):
        env = dict(os.environ, OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS="1")
        out = subprocess.run([sys.executable, __file__, "--worker", "--cells", str(args.cells),
                              "--repeat", str(args.repeat)], env=env, check=True,
                             capture_output=True, text=True).stdout
        runs[threads] = json.loads(out.strip().splitlines()[-1])

    atoms_one, atoms_many = 64, 64 * args.cells
    print(f"compute_pyxtal on 64-atom NaCl cells, cutoff {CUTOFF}; batch of {args.cells} cells;"
          f" load average before: {load:.1f} on {all_threads} cores")
    for name, _ in CASES:
        serial = runs[1][name]
        print(f"{name}, {serial['columns']} columns")
        for threads, run in runs.items():
            r = run[name]
            assert r["digest"] == serial["digest"], "thread counts disagree"
            label = "1 thread" if threads == 1 else f"{threads} threads"
            print(f"  {label:>10}: one cell {r['one'] * 1e3:8.2f} ms ({r['one'] / atoms_one * 1e6:7.1f} us/atom,"
                  f" x{serial['one'] / r['one']:4.1f}) | batch {r['many'] * 1e3:8.1f} ms"
                  f" ({r['many'] / atoms_many * 1e6:7.1f} us/atom, x{serial['many'] / r['many']:4.1f})")
    for threads, run in runs.items():
        print(f"peak resident memory, {threads} thread(s): {run['peak_mib']:.0f} MiB")


if __name__ == "__main__":
    main()
