"""One large structure through the Ewald matrix and the Featomic functions.

Each case runs in its own process (so that its peak resident memory is its
own) on one jittered rock-salt supercell: the time on one thread and on all,
the speed-up, the peak memory against the size of the result, and the time
from cancel() to CancelledError when a second thread cancels after a quarter
of the one-thread time. The ceiling is the speed-up that as many one-thread
processes reach together on the machine at the same moment. Set
OMP_WAIT_POLICY=passive on a shared machine.
Usage: python bench/large_structure.py [--cells 5] [--threads N] [--only ewald,lode]
       [--no-ceiling]
"""

import argparse
import hashlib
import json
import os
import resource
import subprocess
import sys
import threading
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

CASES = ("ewald", "lode", "expansion", "power", "by_pair", "sorted")


def call(case, data, threads):
    import _tovarin as tv
    species = [11, 17]
    kw = dict(num_threads=threads) if case != "ewald" else {}
    if case == "ewald":
        return lambda control=None: tv.compute_matrix(*data, len(data[0]), "none", kind=1,
                                                      control=control)
    if case == "lode":
        return lambda control=None: tv.compute_featomic_spherical(*data, species, kind=4,
                                                                  control=control, **kw)
    if case in ("expansion", "power"):
        kind = 0 if case == "expansion" else 3
        return lambda control=None: tv.compute_featomic_spherical(*data, species, kind=kind,
                                                                  control=control, **kw)
    if case == "by_pair":
        return lambda control=None: tv.compute_featomic_spherical_by_pair(
            *data, species, control=control, **kw)
    return lambda control=None: tv.compute_featomic_sorted_distances(
        *data, species, 6.0, 32, control=control, **kw)


def child(case, cells, threads, cancel_after):
    import numpy as np
    import _tovarin as tv
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from cells import rocksalt_supercell
    def one_structure(k):
        n, p, c = rocksalt_supercell(k=k)
        return n, p, c[None], np.ones((1, 3), np.int32), np.array([0, len(n)], np.int64)

    call(case, one_structure(1), threads)()  # warm-up: the radial bases are cached per thread
    data = one_structure(cells)
    run = call(case, data, threads)
    start = time.perf_counter()
    out = run()
    elapsed = time.perf_counter() - start
    arrays = out if isinstance(out, tuple) else (out,)
    digest = hashlib.sha1(b"".join(np.ascontiguousarray(a).tobytes() for a in arrays)).hexdigest()
    result_mib = sum(a.nbytes for a in arrays) / 2**20
    del out, arrays
    latency = None
    if cancel_after > 0:
        control = tv.ComputeControl()
        box = {}
        thread = threading.Thread(target=lambda: box.update(
            error=_catch(lambda: run(control))))
        thread.start()
        time.sleep(cancel_after)
        control.cancel()
        cancelled_at = time.perf_counter()
        thread.join()
        if isinstance(box.get("error"), tv.CancelledError):
            latency = time.perf_counter() - cancelled_at
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(json.dumps(dict(seconds=elapsed, digest=digest, result_mib=result_mib, peak_mib=peak,
                          latency=latency)))


def _catch(run):
    try:
        run()
    except BaseException as e:  # noqa: BLE001 - reported to the parent
        return e
    return None


def start_child(case, cells, threads, cancel_after):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads))
    command = [sys.executable, os.path.abspath(__file__), "--child", case, "--cells", str(cells),
               "--threads", str(threads), "--cancel-after", str(cancel_after)]
    return subprocess.Popen(command, env=env, stdout=subprocess.PIPE, text=True)


def finish_child(process):
    out, _ = process.communicate()
    if process.returncode != 0:
        raise RuntimeError("benchmark child failed")
    return json.loads(out)


def run_child(case, cells, threads, cancel_after):
    return finish_child(start_child(case, cells, threads, cancel_after))


def ceiling(case, cells, copies):
    """The speed-up `copies` one-thread processes reach together on this machine now."""
    processes = [start_child(case, cells, 1, 0.0) for _ in range(copies)]
    return [finish_child(p)["seconds"] for p in processes]


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--cells", type=int, default=5, help="supercell k: 8 k^3 atoms")
    parser.add_argument("--threads", type=int, default=os.cpu_count())
    parser.add_argument("--only", default=",".join(CASES))
    parser.add_argument("--no-ceiling", action="store_true", help="skip the ceiling runs")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--cancel-after", type=float, default=0.0, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child, args.cells, args.threads, args.cancel_after)
        return
    atoms = 8 * args.cells ** 3
    print("one rock-salt structure of %d atoms; OMP_WAIT_POLICY=%s"
          % (atoms, os.environ.get("OMP_WAIT_POLICY", "(unset)")))
    for case in args.only.split(","):
        one = run_child(case, args.cells, 1, 0.0)
        many = run_child(case, args.cells, args.threads, max(0.05, one["seconds"] / 4))
        top = float("nan")
        if not args.no_ceiling:
            together = ceiling(case, args.cells, args.threads)
            top = args.threads * one["seconds"] / (sum(together) / len(together))
        same = "same bits" if one["digest"] == many["digest"] else "BITS DIFFER"
        latency = "%.3f s" % many["latency"] if many["latency"] is not None else "finished first"
        print("%-10s 1 thread %8.3f s | %d threads %8.3f s | speed-up %5.2f (ceiling %5.2f) | %s"
              " (%s) | peak %7.1f MiB for a %6.1f MiB result | cancel -> error %s"
              % (case, one["seconds"], args.threads, many["seconds"],
                 one["seconds"] / many["seconds"], top, same, one["digest"][:12],
                 max(one["peak_mib"], many["peak_mib"]), one["result_mib"], latency))


if __name__ == "__main__":
    main()
