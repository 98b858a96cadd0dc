"""Cancel latency of the matrix descriptors on one large structure.

For every matrix (compute_coulomb_matrix; compute_matrix of the sine, Ewald
and Coulomb kinds) and every permutation, a fresh process starts the call on
one jittered rock-salt supercell, waits until the call has reset the control
(its total becomes 1), calls `control.cancel()` from the main thread
--delay seconds later and reports the time until the call raises
CancelledError. "lost": the call completed after the cancel; "done": it ended
before the cancel; "> T s": it was still running --timeout seconds after the
cancel (the process is then ended).

    .venv/bin/python bench/matrix_cancel.py
    .venv/bin/python bench/matrix_cancel.py --atoms 4096 --threads 1,8 --kinds coulomb_matrix,sine
    .venv/bin/python bench/matrix_cancel.py --module-path /path/to/site-packages
"""

import argparse
import json
import os
import subprocess
import sys
import time

from cancel_timing import latency, start_worker

KINDS = {"coulomb_matrix": None, "sine": 0, "ewald": 1, "coulomb": 2}
PERMUTATIONS = ("none", "sorted_l2", "eigenspectrum")


def child(args):
    if args.module_path:
        sys.path.insert(0, args.module_path)
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import numpy as np

    import _tovarin as tv
    from cells import rocksalt_supercell

    k = round((args.atoms / 8) ** (1 / 3))
    numbers, positions, cell = rocksalt_supercell(k)
    n = len(numbers)
    arrays = (numbers, positions, cell[None], np.ones((1, 3), np.int32),
              np.array([0, n], np.int64))
    kind = KINDS[args.kind]
    control = tv.ComputeControl()
    if kind is None:
        call = lambda: tv.compute_coulomb_matrix(*arrays, n, args.permutation, control=control)
    else:
        call = lambda: tv.compute_matrix(*arrays, n, args.permutation, kind=kind, control=control)
    worker, outcome = start_worker(call, daemon=True)
    while control.total() != 1 and worker.is_alive():
        time.sleep(0.0005)
    time.sleep(args.delay)
    sent = time.perf_counter()
    control.cancel()
    worker.join(args.timeout)
    if worker.is_alive():
        report = "> %g s" % args.timeout
    else:
        report = latency(outcome, sent)
        if isinstance(report, float):
            report = "%.3f s" % report
    print(json.dumps({"n": n, "report": report}), flush=True)
    os._exit(0)  # a worker still running is abandoned with the process


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--atoms", type=int, default=4096, help="about 8 k^3 (default 4096)")
    parser.add_argument("--threads", default="1,%d" % (os.cpu_count() or 1))
    parser.add_argument("--kinds", default=",".join(KINDS))
    parser.add_argument("--permutations", default=",".join(PERMUTATIONS))
    parser.add_argument("--delay", type=float, default=0.1, help="seconds before the cancel")
    parser.add_argument("--timeout", type=float, default=10.0)
    parser.add_argument("--module-path", default="")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--kind", default="", help=argparse.SUPPRESS)
    parser.add_argument("--permutation", default="", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args)
        return
    threads = [int(t) for t in args.threads.split(",")]
    print("cancel latency, one structure of about %d atoms, cancel after %g s"
          % (args.atoms, args.delay))
    print("%-16s %-14s" % ("matrix", "permutation") + "".join("%14s" % ("%d thr" % t)
                                                                for t in threads))
    for kind in args.kinds.split(","):
        for permutation in args.permutations.split(","):
            cells = []
            for t in threads:
                command = [sys.executable, os.path.abspath(__file__), "--child", "--kind", kind,
                           "--permutation", permutation, "--atoms", str(args.atoms),
                           "--delay", str(args.delay), "--timeout", str(args.timeout),
                           "--module-path", args.module_path]
                env = dict(os.environ, OMP_NUM_THREADS=str(t))
                res = subprocess.run(command, env=env, capture_output=True, text=True)
                if res.returncode != 0:
                    cells.append("error")
                    continue
                cells.append(json.loads(res.stdout.strip().splitlines()[-1])["report"])
            print("%-16s %-14s" % (kind, permutation) + "".join("%14s" % c for c in cells),
                  flush=True)


if __name__ == "__main__":
    main()
