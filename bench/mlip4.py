"""MLIP-4 moment-tensor descriptor timings.

A model of realistic size (3 species, 5 radial functions, 8 Chebyshev basis
values, ranks up to 4, a few hundred basis functions: pairs, rings and chains
of contracted moments), loaded with and without the dependence test; and the
rank-0..3 squared-norm model side by side in MLIP-2 and MLIP-4 form. Each on
one 64-atom cell and on 500 eight-atom cells, with one thread and with all.

    .venv/bin/python bench/mlip4.py [--repeats N]
"""

import argparse
import itertools
import os
import resource
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))

import _tovarin  # noqa: E402
from model_files import batch_dict, chebyshev, mlip2_text, mlip4_document, mlip4_text  # noqa: E402
from mtp import jittered_cell, rank3_recipe, timed  # noqa: E402

SPECIES = [14, 8, 1]


def matrix_function(mus, matrix):
    return list(mus) + [v for row in matrix for v in row]


def realistic_basis(funcs):
    """Leaves of ranks 0..4, then scalars: fully contracted pairs of equal
    rank, rings of three rank-2 moments, chains v.M.v and v.M.M.v, and
    M4 : (M2 x M2)."""
    basis = [[mu, r] for mu in range(funcs) for r in range(5)]
    pairs = list(itertools.combinations_with_replacement(range(funcs), 2))
    triples = list(itertools.combinations_with_replacement(range(funcs), 3))
    for a, b in pairs:
        for r in range(1, 5):
            basis.append(matrix_function((a, b), [[r, r], [r, r]]))
    for a, b, c in triples:
        basis.append(matrix_function((a, b, c), [[2, 1, 1], [1, 2, 1], [1, 1, 2]]))
        basis.append(matrix_function((a, b, c), [[1, 1, 0], [1, 2, 1], [0, 1, 1]]))
        basis.append(matrix_function((a, b, c), [[2, 0, 2], [0, 2, 2], [2, 2, 4]]))
        basis.append(matrix_function((a, b, c), [[3, 1, 2], [1, 1, 0], [2, 0, 2]]))
    for a, b, c, d in itertools.combinations_with_replacement(range(funcs), 4):
        basis.append(matrix_function((a, b, c, d), [[1, 1, 0, 0], [1, 2, 1, 0],
                                                     [0, 1, 2, 1], [0, 0, 1, 1]]))
    return basis


def norms_basis(funcs):
    """Per radial function: the rank-0 moment, then |rank-r|^2 for r = 1..3
    (the moments of bench/mtp.py's MLIP-2 recipe, in its column order)."""
    basis = [[mu, 0] for mu in range(funcs)]
    for mu in range(funcs):
        basis += [matrix_function((mu, mu), [[r, r], [r, r]]) for r in (1, 2, 3)]
    return basis


def load(options):
    start = time.perf_counter()
    calc = _tovarin.MtpCalculator(options)
    return calc, time.perf_counter() - start


def options(path, threads):
    o = _tovarin.MtpOptions()
    o.species = SPECIES
    o.potential_path = path
    o.num_threads = threads
    return o


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    rng = np.random.default_rng(11)

    def cell(n):
        numbers, pos, box = jittered_cell(rng, n)
        return rng.choice(SPECIES, len(numbers)).astype(np.int32), pos, box

    batches = {"64-atom cell": batch_dict([cell(4)]),
               "500 x 8-atom cells": batch_dict([cell(2) for _ in range(500)])}
    funcs, K = 5, 8
    with tempfile.TemporaryDirectory() as tmp:
        files = {}
        big = realistic_basis(funcs)
        for orth in (False, True):
            path = os.path.join(tmp, f"big{int(orth)}.json")
            with open(path, "w") as f:
                f.write(mlip4_text(mlip4_document(SPECIES, chebyshev(K, 1.0, 5.0), big,
                                                  is_orth=orth)))
            files[f"MLIP-4 {len(big)} functions" + (" is_orth" if orth else "")] = path
        path4 = os.path.join(tmp, "norms.json")
        with open(path4, "w") as f:
            f.write(mlip4_text(mlip4_document(SPECIES, chebyshev(K, 1.0, 5.0),
                                              norms_basis(funcs))))
        basic, times_, mapping, count = rank3_recipe(funcs)
        path2 = os.path.join(tmp, "norms.mtp")
        with open(path2, "w") as f:
            f.write(mlip2_text(species_count=3, min_dist=1.0, max_dist=5.0, basis_size=K,
                               funcs_count=funcs, basic=basic, times=times_, mapping=mapping,
                               moments_count=count))
        files["MLIP-4 norms r<=3"] = path4
        files["MLIP-2 norms r<=3"] = path2

        print(f"threads available: {os.cpu_count()}")
        results = {}
        for name, path in files.items():
            for threads in (1, 0):
                calc, load_s = load(options(path, threads))
                if threads == 1:
                    print(f"{name:34s} load {load_s * 1e3:8.1f} ms  columns {calc.feature_count}")
                for bname, batch in batches.items():
                    seconds, _ = timed(calc, batch, args.repeats)
                    out = calc.compute(**batch)
                    results[(name, bname, threads)] = (seconds, out)
                    n_atoms = out.shape[0]
                    label = "1" if threads == 1 else "all"
                    speedup = ""
                    if threads == 0:
                        speedup = f"  speed-up {results[(name, bname, 1)][0] / seconds:5.2f}x"
                    print(f"  {bname:20s} threads={label:3s} {seconds * 1e3:9.2f} ms"
                          f"  {seconds / n_atoms * 1e6:8.2f} us/atom{speedup}")
        for bname in batches:
            a = results[("MLIP-4 norms r<=3", bname, 0)][1]
            b = results[("MLIP-2 norms r<=3", bname, 0)][1][:, 1:]
            print(f"MLIP-4 vs MLIP-2 columns ({bname}): max |diff| {np.max(np.abs(a - b)):.2e}")
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(f"peak memory: {peak / 1024:.1f} MiB")


if __name__ == "__main__":
    main()
