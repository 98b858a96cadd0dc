"""A progress bar that follows a computation and cancels it on Ctrl-C.

The computation runs in a second thread: a compute call releases the
interpreter lock, so the main thread stays free to read the `ComputeControl`
counters into a tqdm bar and to receive Ctrl-C (Python delivers signals to the
main thread only). On Ctrl-C the main thread cancels the control; the workers
stop at their next structure and the call raises `CancelledError`, returning
nothing.

    python examples/progress_bar.py                       # runs to the end
    python examples/progress_bar.py --structures 200000   # long enough to press Ctrl-C

Exits 0 when the computation finished and 130 when Ctrl-C cancelled it.
"""

import argparse
import sys
import threading

import ase.build
import numpy as np
from tqdm import tqdm

import _tovarin

INTERRUPTED = 130  # the shell's status for a program stopped by Ctrl-C


def alloy_batch(count, seed=0):
    """The five batch arrays of `count` rattled 32-atom Cu-Ni cells (eight
    distinct cells, repeated)."""
    rng = np.random.default_rng(seed)
    cells = []
    for _ in range(8):
        atoms = ase.build.bulk("Cu", "fcc", a=3.6, cubic=True).repeat(2)
        atoms.numbers[rng.random(len(atoms)) < 0.5] = 28
        atoms.rattle(stdev=0.05, seed=int(rng.integers(2**31)))
        cells.append(atoms)
    chosen = [cells[k % len(cells)] for k in range(count)]
    numbers = np.concatenate([a.numbers for a in chosen])
    positions = np.concatenate([a.positions for a in chosen])
    return (numbers, positions, np.array([a.cell.array for a in chosen]),
            np.ones((count, 3), dtype=np.int32), np.cumsum([0] + [len(a) for a in chosen]))


def soap_calculator(threads):
    """SOAP averaged over each structure: one row per structure."""
    o = _tovarin.SoapOptions()
    o.species, o.species_weights = [28, 29], [1.0, 1.0]
    o.n_max, o.l_max, o.r_cut, o.sigma = 6, 6, 6.0, 0.4
    radii = [o.r_cut * (k + 1) / o.n_max for k in range(o.n_max)]
    o.alphas = [1.0 / (2.0 * r * r) for _ in range(o.l_max + 1) for r in radii]
    o.betas = [float(i == j) for _ in range(o.l_max + 1)
               for i in range(o.n_max) for j in range(o.n_max)]
    o.num_threads = threads
    return _tovarin.SoapCalculator(o)


def compute_with_progress(calc, arrays, control):
    """Runs calc.compute in a worker thread while the bar follows `control`;
    returns the rows, or raises CancelledError after Ctrl-C."""
    outcome, finished = {}, threading.Event()

    def work():
        try:
            outcome["rows"] = calc.compute(*arrays, control=control)
        except _tovarin.CancelledError as error:
            outcome["error"] = error
        finally:
            finished.set()

    worker = threading.Thread(target=work)
    structures = len(arrays[4]) - 1
    started = False
    with tqdm(total=structures, unit="structure") as bar:
        worker.start()
        try:
            # Waits on an event rather than on Thread.join: a join that Ctrl-C
            # interrupts can take a running thread for finished.
            while not finished.wait(timeout=0.05):
                bar.update(control.completed() - bar.n)
                if bar.n > 0 and not started:
                    started = True
                    print("started", flush=True)  # lets a caller know it is under way
            bar.update(control.completed() - bar.n)
        except KeyboardInterrupt:
            control.cancel()
            finished.wait()
    worker.join()
    if "error" in outcome:
        raise outcome["error"]
    return outcome["rows"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--structures", type=int, default=400)
    parser.add_argument("--threads", type=int, default=2)
    args = parser.parse_args()

    calc = soap_calculator(args.threads)
    arrays = alloy_batch(args.structures)
    control = _tovarin.ComputeControl()
    try:
        rows = compute_with_progress(calc, arrays, control)
    except _tovarin.CancelledError as error:
        assert str(error) == "descriptor computation cancelled"
        assert control.cancelled() and control.completed() < args.structures
        print(f"cancelled after {control.completed()} of {control.total()} structures: {error}")
        return INTERRUPTED
    assert rows.shape == (args.structures, calc.feature_count)
    assert control.completed() == control.total() == args.structures
    # The batch repeats eight cells, and so do the rows.
    assert np.array_equal(rows[8:], rows[:-8])
    print(f"finished: {control.completed()} of {control.total()} structures, "
          f"{rows.shape[1]} features each")
    return 0


if __name__ == "__main__":
    sys.exit(main())
