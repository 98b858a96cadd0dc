"""Per-atom SOAP speed: one 64-atom cell (atom-parallel) and a batch of such
cells (structure-parallel), with one thread and with all of them.

Defaults n_max 8, l_max 6, GTO basis, two species (Na, Cl), r_cut 6, sigma 1;
--basis poly takes the tabulated basis on Gauss-Legendre radii, --l-max the degree.
Prints the time per atom, the speed-up and parallel efficiency, and the peak
resident memory of the process.
"""

import argparse
import os

# NumPy's BLAS threads would otherwise spin on the cores the benchmark measures.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import resource
import time

import numpy as np

import _tovarin
from cells import batch


def options(basis="gto", l_max=6, n_grid=40):
    o = _tovarin.SoapOptions()
    o.species = [11, 17]
    o.species_weights = [1.0, 1.0]
    o.l_max = l_max
    n, L = o.n_max, o.l_max + 1
    if basis == "gto":
        radii = [o.r_cut * (k + 1) / n for k in range(n)]
        o.alphas = [1.0 / (2.0 * r * r) for _ in range(L) for r in radii]
        o.betas = [1.0 if i == j else 0.0 for _ in range(L) for i in range(n) for j in range(n)]
    else:
        # Gauss-Legendre nodes on [0, r_cut]: the first ones lie close to 0.
        x, w = np.polynomial.legendre.leggauss(n_grid)
        grid = (x + 1.0) * (o.r_cut / 2.0)
        o.radial_basis = 1
        o.radial_grid, o.radial_weights = grid.tolist(), (w * (o.r_cut / 2.0)).tolist()
        o.radial_values = [(r / o.r_cut) ** k * (1.0 - r / o.r_cut) ** 2 for k in range(n) for r in grid]
    o.inner_average = False
    return o


def best_time(calc, data, threads, repeats):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        calc.compute(*data, num_threads=threads)
        best = min(best, time.perf_counter() - start)
    return best


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--structures", type=int, default=1000)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--basis", choices=("gto", "poly"), default="gto",
                        help="poly: the tabulated basis on a Gauss-Legendre grid")
    parser.add_argument("--l-max", type=int, default=6)
    parser.add_argument("--n-grid", type=int, default=40, help="grid radii of the poly basis")
    args = parser.parse_args()

    calc = _tovarin.SoapCalculator(options(args.basis, args.l_max, args.n_grid))
    basis = "GTO" if args.basis == "gto" else "poly (%d radii)" % args.n_grid
    print("per-atom SOAP, %s, n_max 8, l_max %d, 2 species, %d features"
          % (basis, args.l_max, calc.feature_count))
    for label, count in (("one 64-atom cell", 1), ("batch of %d cells" % args.structures, args.structures)):
        data = batch(count)
        atoms = len(data[0])
        calc.compute(*data, num_threads=args.threads)  # warm-up
        serial = best_time(calc, data, 1, args.repeats)
        parallel = best_time(calc, data, args.threads, args.repeats)
        speedup = serial / parallel
        print("%-22s 1 thread %8.2f us/atom | %d threads %8.2f us/atom | speed-up %5.2f | efficiency %5.1f%%"
              % (label, 1e6 * serial / atoms, args.threads, 1e6 * parallel / atoms, speedup,
                 100.0 * speedup / args.threads))
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print("peak resident memory: %.1f MiB" % peak)


if __name__ == "__main__":
    main()
