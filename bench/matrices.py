"""Matrix descriptor throughput: sine, Ewald sum and Coulomb matrices with the
three permutations, on a batch of 100 structures of 8 to 64 atoms.

Only the Ewald kind runs in parallel (default OpenMP team); the script times
every case once with OMP_NUM_THREADS=1 and once with all threads, each in its
own process, and checks that both give the same bits.
Usage: python bench/matrices.py [--structures N] [--repeat R]
"""

import argparse
import hashlib
import json
import os
import resource
import subprocess
import sys
import time

import numpy as np

import _tovarin
from model_files import make_batch

KINDS = (("sine", 0), ("ewald", 1), ("coulomb", 2))
PERMUTATIONS = ("none", "sorted_l2", "eigenspectrum")


def structures(count, seed=0):
    """Random triclinic cells of 8 to 64 atoms at about 0.08 atoms per cubic angstrom."""
    rng = np.random.default_rng(seed)
    out = []
    for _ in range(count):
        n = int(rng.integers(8, 65))
        edge = (n / 0.08) ** (1 / 3)
        cell = np.diag([edge] * 3) + rng.uniform(-0.1, 0.1, (3, 3)) * edge
        frac = rng.uniform(0.0, 1.0, (n, 3))
        out.append((rng.choice([1, 6, 7, 8, 16], n).astype(np.int32), frac @ cell, cell))
    return out


def best_time(call, repeat):
    times, out = [], None
    for _ in range(repeat):
        start = time.perf_counter()
        out = call()
        times.append(time.perf_counter() - start)
    return min(times), hashlib.sha1(out.tobytes()).hexdigest()


def measure(count, repeat):
    arrays = make_batch(structures(count))
    results = {}
    for name, kind in KINDS:
        for permutation in PERMUTATIONS:
            results[f"{name}/{permutation}"] = best_time(
                lambda: _tovarin.compute_matrix(*arrays, 64, permutation, kind=kind), repeat)
    for permutation in PERMUTATIONS:
        results[f"compute_coulomb_matrix/{permutation}"] = best_time(
            lambda: _tovarin.compute_coulomb_matrix(*arrays, 64, permutation), repeat)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024  # KiB to MiB on Linux
    return {"results": results, "atoms": int(len(arrays[0])), "peak_mib": peak}


def run_child(threads, args):
    env = dict(os.environ)
    if threads is None:
        env.pop("OMP_NUM_THREADS", None)
    else:
        env["OMP_NUM_THREADS"] = str(threads)
    command = [sys.executable, __file__, "--child", "--structures", str(args.structures),
               "--repeat", str(args.repeat)]
    return json.loads(subprocess.run(command, env=env, check=True, capture_output=True,
                                     text=True).stdout)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--structures", type=int, default=100)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(measure(args.structures, args.repeat)))
        return
    one = run_child(1, args)
    every = run_child(None, args)
    atoms = one["atoms"]
    print(f"{args.structures} structures, {atoms} atoms (8 to 64 per structure), "
          f"n_atoms_max 64, best of {args.repeat}; all threads = {os.cpu_count()}")
    print(f"{'case':>36} {'1 thread':>10} {'all':>10} {'speed-up':>9} {'us/atom (1)':>12}")
    for case, (t1, h1) in one["results"].items():
        tn, hn = every["results"][case]
        assert h1 == hn, f"{case}: thread counts disagree"
        print(f"{case:>36} {t1 * 1e3:8.2f}ms {tn * 1e3:8.2f}ms {t1 / tn:8.2f}x "
              f"{t1 / atoms * 1e6:11.2f}")
    print(f"peak memory: {one['peak_mib']:.0f} MiB (1 thread), {every['peak_mib']:.0f} MiB (all)")


if __name__ == "__main__":
    main()
