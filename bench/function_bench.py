"""Shared driver of the module-function benchmarks (bench/mbtr.py, bench/ead.py).

Each case runs in its own process per thread count (OMP_NUM_THREADS), so that
the thread count of the OpenMP runtime and the peak resident memory are the
case's own. Times one 64-atom rock-salt cell and a batch of such cells; checks
that every thread count gives the same bits.
"""

import argparse
import hashlib
import json
import os
import resource
import subprocess
import sys
import time

from cells import batch


def best_time(call, arrays, repeats):
    best, out = float("inf"), None
    for _ in range(repeats):
        start = time.perf_counter()
        out = call(*arrays)
        best = min(best, time.perf_counter() - start)
    return best, out


def worker(case, cells, repeats, compute):
    one, many = batch(1), batch(cells)
    best_time(lambda *a: compute(case, *a), one, 1)  # starts the OpenMP pool
    t1, _ = best_time(lambda *a: compute(case, *a), one, 3 * repeats)
    tb, out = best_time(lambda *a: compute(case, *a), many, repeats)
    print(json.dumps(dict(one=t1, batch=tb, atoms=len(many[0]), columns=out.shape[1],
                          rows=out.shape[0], digest=hashlib.sha256(out.tobytes()).hexdigest(),
                          peak_mb=resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0)))


def main(title, cases, compute):
    parser = argparse.ArgumentParser()
    parser.add_argument("--cells", type=int, default=100)
    parser.add_argument("--repeats", type=int, default=2)
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(args.worker, args.cells, args.repeats, compute)
        return
    all_threads = os.cpu_count() or 1
    print(f"{title}; 64-atom NaCl cells, one cell and a batch of {args.cells}")
    print(f"{'case':>14} {'thr':>4} {'cols':>6} {'1 cell ms':>10} {'batch s':>9} "
          f"{'us/atom':>8} {'speed-up':>8} {'peak MB':>8}")
    for case in cases:
        base, digest = None, None
        for threads in (1, all_threads):
            env = dict(os.environ, OMP_NUM_THREADS=str(threads), OPENBLAS_NUM_THREADS="1")
            res = subprocess.run([sys.executable, sys.argv[0], "--worker", case, "--cells",
                                  str(args.cells), "--repeats", str(args.repeats)],
                                 env=env, capture_output=True, text=True, check=True)
            r = json.loads(res.stdout)
            base = base or r["batch"]
            digest = digest or r["digest"]
            assert r["digest"] == digest, "thread counts disagree"
            print(f"{case:>14} {threads:>4} {r['columns']:>6} {1e3 * r['one']:>10.2f} "
                  f"{r['batch']:>9.3f} {1e6 * r['batch'] / r['atoms']:>8.1f} "
                  f"{base / r['batch']:>8.2f} {r['peak_mb']:>8.1f}")
