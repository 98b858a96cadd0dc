"""Running a computation in a second thread or under other OpenMP thread counts."""

import os
import subprocess
import sys
import threading
import time

import numpy as np

import _tovarin as tv


def shortest_run(call, repeats=3):
    """The shortest of `repeats` timed runs of call(), in seconds: a span that
    follows the machine's speed, little stretched by a burst of load elsewhere."""
    spans = []
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        spans.append(time.perf_counter() - start)
    return min(spans)


def start_thread(call):
    """Starts call() in a thread; returns the thread and a dict that receives
    "result" or "error"."""
    box = {}

    def run():
        try:
            box["result"] = call()
        except BaseException as e:  # noqa: BLE001 - reported to the test thread
            box["error"] = e

    thread = threading.Thread(target=run)
    thread.start()
    return thread, box


def run_in_thread(calc, arrays, control):
    """Starts calc.compute(*arrays, control=control); see start_thread."""
    return start_thread(lambda: calc.compute(*arrays, control=control))


def wait_for(condition, thread, seconds=30.0):
    """Polls condition() until it holds, the thread ends or the time is up. The
    poll only yields the interpreter lock between tests: a signal the call gives
    is seen within microseconds, however quick the machine, where a sleep of a
    millisecond could let a short call run to its end first."""
    end = time.monotonic() + seconds
    while not condition() and thread.is_alive() and time.monotonic() < end:
        time.sleep(0)


def close_while_running(calc, call, control, started=lambda control: control.completed() != 0):
    """Runs call() in a thread, closes `calc` once started(control) holds and
    waits for the call. Returns the call's {"result": ...} or {"error": ...} and
    whether the call was still inside its batch when closed: a structure was
    yet to be counted right after close() returned."""
    thread, box = start_thread(call)
    wait_for(lambda: started(control), thread)
    calc.close()
    running = control.completed() < control.total()
    thread.join()
    return box, running


def cancel_once_started(call, control, timeout=60.0):
    """Runs call() in a thread, cancels `control` once a structure is done, and
    returns {"result": ...} or {"error": ...}."""
    thread, box = start_thread(call)
    wait_for(lambda: control.completed() != 0, thread, timeout)
    control.cancel()
    thread.join()
    return box


def cancel_once_reset(call, control, timeout=60.0):
    """Runs call() in a thread, cancels `control` as soon as the call has reset
    it (inside its work, before or during the first structure), and returns
    {"result": ...} or {"error": ...}."""
    control.reset(-1)
    thread, box = start_thread(call)
    wait_for(lambda: control.total() != -1, thread, timeout)
    control.cancel()
    thread.join()
    return box


def child_env(**overrides):
    """The environment of a fresh interpreter that can import the test helpers."""
    here = os.path.dirname(os.path.abspath(__file__))
    path = os.pathsep.join(filter(None, [here, os.environ.get("PYTHONPATH")]))
    return dict(os.environ, PYTHONPATH=path, **overrides)


def outputs_per_thread_count(script, counts=(1, 3, 8)):
    """The standard output of `script` (which may import the test helpers) run
    in a fresh interpreter per OMP_NUM_THREADS value."""
    return [subprocess.run([sys.executable, "-c", script], check=True, capture_output=True, text=True,
                           timeout=120, env=child_env(OMP_NUM_THREADS=str(n))).stdout
            for n in counts]


def cancel_then_call_again(long_call, short_call, control, timeout=60.0):
    """Runs long_call() in a thread; once it has reset `control`, cancels the
    control and at once runs short_call() on this thread. Returns the long
    call's {"result": ...} or {"error": ...} (with "ended", its end time), the
    time of the cancel and the short call's result."""
    control.reset(-1)
    ended = []

    def timed():
        try:
            return long_call()
        finally:
            ended.append(time.monotonic())

    thread, box = start_thread(timed)
    wait_for(lambda: control.total() != -1, thread, timeout)
    cancelled_at = time.monotonic()
    control.cancel()
    second = short_call()
    thread.join()
    box["ended"] = ended[0]
    return box, cancelled_at, second


def guarded(call):
    """call(), returning a CancelledError it raises instead of raising it."""
    def run():
        try:
            return call()
        except tv.CancelledError as e:
            return e
    return run


def assert_cancel_survives_the_second_call(long_call, short_call, expected, control, trials=3):
    """A cancel issued while long_call() runs makes it raise CancelledError even
    though short_call() resets the same control at once; short_call() returns
    `expected` (or, with `expected` the class CancelledError, refuses the
    control it finds cancelled, before any reset). A trial whose long call had
    already ended at the cancel proves nothing and is only counted out."""
    running = 0
    for _ in range(trials):
        box, cancelled_at, second = cancel_then_call_again(long_call, guarded(short_call),
                                                           control)
        if expected is tv.CancelledError:
            assert isinstance(second, tv.CancelledError), second
        else:
            for got, want in zip(second if isinstance(second, tuple) else (second,),
                                 expected if isinstance(expected, tuple) else (expected,)):
                np.testing.assert_array_equal(got, want)
        if "result" in box and box["ended"] < cancelled_at:
            continue
        running += 1
        assert isinstance(box.get("error"), tv.CancelledError), box
    assert running > 0, "the long call always ended before the cancel"
