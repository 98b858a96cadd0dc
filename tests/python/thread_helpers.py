"""Running a computation in a second thread or under other OpenMP thread counts."""

import os
import subprocess
import sys
import threading
import time


def cancel_once_started(call, control, timeout=60.0):
    """Runs call() in a thread, cancels `control` once a structure is done, and
    returns {"result": ...} or {"error": ...}."""
    box = {}

    def run():
        try:
            box["result"] = call()
        except BaseException as e:  # noqa: BLE001 - reported to the test thread
            box["error"] = e

    thread = threading.Thread(target=run)
    thread.start()
    deadline = time.monotonic() + timeout
    while control.completed() == 0 and thread.is_alive() and time.monotonic() < deadline:
        time.sleep(0.001)
    control.cancel()
    thread.join()
    return box


def outputs_per_thread_count(script, counts=(1, 3, 8)):
    """The standard output of `script` (which may import the test helpers) run
    in a fresh interpreter per OMP_NUM_THREADS value."""
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [here, os.environ.get("PYTHONPATH")])))
    return [subprocess.run([sys.executable, "-c", script], check=True, capture_output=True, text=True,
                           timeout=120, env=dict(env, OMP_NUM_THREADS=str(n))).stdout
            for n in counts]
