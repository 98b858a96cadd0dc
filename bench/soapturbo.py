"""Per-atom SOAPTurbo speed beside SOAP on the same structures: one 64-atom
rock-salt cell and a batch of such cells, with one thread and with all.

SOAPTurbo: two species (Na, Cl), alpha_max 8 each, l_max 6, rcut_hard 6,
rcut_soft 5.5, no compression. SOAP: the defaults of bench/soap.py (GTO,
n_max 8, l_max 6, r_cut 6, sigma 1). Both run a batch of several cells one
structure per thread and spread the atoms of a single cell over the threads.
Prints the time per atom, the speed-up and the peak resident memory of the
process.
"""

import argparse
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import resource
import time

import _tovarin
import soap as soap_bench


def soapturbo_options(num_threads):
    o = _tovarin.SoapTurboOptions()
    o.species = [11, 17]
    o.alpha_max = [8, 8]
    o.l_max = 6
    o.rcut_hard, o.rcut_soft, o.nf = 6.0, 5.5, 4.0
    o.atom_sigma_r = [0.5, 0.5]
    o.atom_sigma_r_scaling = [0.0, 0.0]
    o.atom_sigma_t = [0.5, 0.5]
    o.atom_sigma_t_scaling = [0.0, 0.0]
    o.amplitude_scaling = [1.0, 1.0]
    o.central_weight = [1.0, 1.0]
    o.num_threads = num_threads
    return o


def best(run, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--structures", type=int, default=1000)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    args = parser.parse_args()

    soap = _tovarin.SoapCalculator(soap_bench.options())
    turbo = {t: _tovarin.SoapTurboCalculator(soapturbo_options(t)) for t in (1, args.threads)}
    print("SOAPTurbo alpha_max 8, l_max 6, 2 species: %d features | SOAP GTO n_max 8, l_max 6: %d features"
          % (turbo[1].feature_count, soap.feature_count))
    for label, count in (("one 64-atom cell", 1), ("batch of %d cells" % args.structures, args.structures)):
        data = soap_bench.batch(count)
        atoms = len(data[0])
        for name, run in (
                ("SOAPTurbo", lambda t: turbo[t].compute(*data)),
                ("SOAP", lambda t: soap.compute(*data, num_threads=t))):
            run(args.threads)  # warm-up
            serial = best(lambda: run(1), args.repeats)
            parallel = best(lambda: run(args.threads), args.repeats)
            print("%-20s %-9s 1 thread %8.2f us/atom | %d threads %8.2f us/atom | speed-up %5.2f"
                  % (label, name, 1e6 * serial / atoms, args.threads, 1e6 * parallel / atoms,
                     serial / parallel))
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print("peak resident memory: %.1f MiB" % peak)


if __name__ == "__main__":
    main()
