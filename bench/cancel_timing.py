"""A call run on a worker thread for the cancel-latency benchmarks, and the
report of the time from `control.cancel()` to the call's end."""

import threading
import time


def start_worker(call, daemon=False):
    """Starts call() on a thread. Returns the thread and a dict that receives
    "status" ("completed", "cancelled", or the type and message of another
    error) and "end", the perf_counter time at which the call ended."""
    import _tovarin as tv  # imported once the caller has set the module path

    outcome = {}

    def run():
        try:
            call()
            outcome["status"] = "completed"
        except tv.CancelledError:
            outcome["status"] = "cancelled"
        except Exception as e:  # noqa: BLE001 - a refusal is reported as such
            outcome["status"] = f"{type(e).__name__}: {e}"
        outcome["end"] = time.perf_counter()

    worker = threading.Thread(target=run, daemon=daemon)
    worker.start()
    return worker, outcome


def latency(outcome, sent):
    """Seconds from `sent` (the cancel) to CancelledError; "done" when the call
    ended before the cancel, "lost" when it completed after it; else the
    error it raised."""
    if outcome["status"] == "cancelled":
        return outcome["end"] - sent
    if outcome["status"] == "completed":
        return "done" if outcome["end"] < sent else "lost"
    return outcome["status"]
