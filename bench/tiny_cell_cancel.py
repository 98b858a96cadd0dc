"""Cancel latency of every entry point family in a tiny cell.

Two atoms (Na at the origin, Cl at the cell's centre) in a cubic cell of
--edge Angstrom (default 0.1, a cell given in nm read as Angstrom) give each
atom millions of neighbours within the families' cutoffs of 4 to 6 A, so one
atom's neighbour and pair loops run for minutes. For every family of
bench/scale.py and every delay, a fresh process starts the call, waits until
the call has reset the control (at most 0.2 s for the families that do not
reset it), calls `control.cancel()` from the main thread --delays seconds
later and reports the time until the call raises CancelledError: "lost", the
call completed after the cancel; "done", it ended before the cancel; "> T s",
it was still running --timeout seconds after the cancel (the process is then
ended). The worst delay of each family is printed last.

    .venv/bin/python bench/tiny_cell_cancel.py
    .venv/bin/python bench/tiny_cell_cancel.py --families acsf,pyxtal --threads 1,8
    .venv/bin/python bench/tiny_cell_cancel.py --module-path /path/to/site-packages
"""

import argparse
import json
import os
import subprocess
import sys
import time

from cancel_timing import latency, start_worker

HERE = os.path.dirname(os.path.abspath(__file__))
# Families of this benchmark beyond those of bench/scale.py.
EXTRA = ["pyxtal_so4"]


def all_families():
    """bench/scale.py's families and the PyXtal SO(4) bispectrum."""
    import _tovarin as tv
    import scale
    out = scale.families()
    out["pyxtal_so4"] = lambda threads: (
        lambda a, c: tv.compute_pyxtal(*a, control=c, kind=1, cutoff=5.0))
    return out


def child(args):
    if args.module_path:
        sys.path.insert(0, args.module_path)
    sys.path.insert(0, HERE)
    import numpy as np

    import _tovarin as tv
    import scale

    edge = args.edge
    arrays = (np.array(scale.SPECIES, np.int32), np.array([[0.0] * 3, [edge / 2] * 3]),
              (np.eye(3) * edge)[None], np.ones((1, 3), np.int32), np.array([0, 2], np.int64))
    call = all_families()[args.family](args.threads)
    control = tv.ComputeControl()
    control.reset(-1)
    worker, outcome = start_worker(lambda: call(arrays, control), daemon=True)
    started = time.perf_counter()
    while control.total() == -1 and worker.is_alive() and time.perf_counter() < started + 0.2:
        time.sleep(0.0005)
    time.sleep(args.delay)
    sent = time.perf_counter()
    control.cancel()
    worker.join(args.timeout)
    report = None if worker.is_alive() else latency(outcome, sent)
    print(json.dumps({"report": report}), flush=True)
    os._exit(0)  # a worker still running is abandoned with the process


def text(report, timeout):
    """A latency, "> T s", "done", "lost", or the type of the error raised."""
    if report is None:
        return f"> {timeout:g} s"
    if isinstance(report, float):
        return f"{report:.3f}"
    return report if report in ("done", "lost") else report.split(":")[0]


def worst(reports):
    """The slowest outcome: a call still running, then the longest latency;
    a lost cancel or an error outranks both."""
    def rank(r):
        if isinstance(r, str):
            return (0, 0.0) if r == "done" else (3, 0.0)
        return (2, 0.0) if r is None else (1, r)
    return max(reports, key=rank)


def main():
    sys.path.insert(0, HERE)
    import scale

    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    names = scale.FAMILIES + EXTRA
    parser.add_argument("--families", default=",".join(names),
                        help="comma-separated, from bench/scale.py")
    parser.add_argument("--threads", default=str(os.cpu_count() or 1),
                        help="comma-separated thread counts (default: the cores)")
    parser.add_argument("--delays", default="0,0.05,0.5",
                        help="seconds after the reset before the cancel")
    parser.add_argument("--edge", type=float, default=0.1, help="cell edge, A")
    parser.add_argument("--timeout", type=float, default=5.0)
    parser.add_argument("--module-path", default="")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--family", help=argparse.SUPPRESS)
    parser.add_argument("--delay", type=float, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        args.threads = int(args.threads)
        child(args)
        return
    families = args.families.split(",")
    unknown = [f for f in families if f not in names]
    if unknown:
        parser.error("unknown families: " + ", ".join(unknown))
    threads = [int(t) for t in args.threads.split(",")]
    delays = [float(d) for d in args.delays.split(",")]
    print(f"cancel latency, s, two atoms in a {args.edge:g} A cell; load average "
          f"{os.getloadavg()[0]:.1f}")
    columns = [(t, d) for t in threads for d in delays]
    print(f"{'family':<20}" + "".join(f"{f'{t} thr +{d:g} s':>14}" for t, d in columns)
          + "".join(f"{f'worst {t} thr':>14}" for t in threads))
    for family in families:
        reports = {}
        for t, d in columns:
            command = [sys.executable, os.path.abspath(__file__), "--child", "--family", family,
                       "--threads", str(t), "--delay", str(d), "--edge", str(args.edge),
                       "--timeout", str(args.timeout), "--module-path", args.module_path]
            env = dict(os.environ, OMP_NUM_THREADS=str(t), OPENBLAS_NUM_THREADS="1")
            res = subprocess.run(command, env=env, capture_output=True, text=True)
            if res.returncode != 0:
                tail = (res.stderr.strip().splitlines() or [f"exit {res.returncode}"])[-1]
                reports[t, d] = "error: " + tail
            else:
                reports[t, d] = json.loads(res.stdout.strip().splitlines()[-1])["report"]
        line = f"{family:<20}" + "".join(f"{text(reports[c], args.timeout):>14}"
                                         for c in columns)
        line += "".join(f"{text(worst([reports[t, d] for d in delays]), args.timeout):>14}"
                        for t in threads)
        print(line, flush=True)
        for report in sorted({r for r in reports.values()
                              if isinstance(r, str) and r not in ("done", "lost")}):
            print(f"  {family}: {report}")


if __name__ == "__main__":
    main()
