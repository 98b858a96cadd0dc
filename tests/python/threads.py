"""Runs a calculator's compute on a second thread, for cancellation and closing tests."""

import threading
import time


def run_in_thread(calc, arrays, control):
    """Starts calc.compute(*arrays, control=control); returns the thread and a
    dict that receives "result" or "error"."""
    box = {}

    def run():
        try:
            box["result"] = calc.compute(*arrays, control=control)
        except BaseException as e:  # noqa: BLE001 - reported to the test thread
            box["error"] = e

    thread = threading.Thread(target=run)
    thread.start()
    return thread, box


def wait_for(condition, thread, seconds=30.0):
    """Polls condition() until it holds, the thread ends or the time is up."""
    end = time.monotonic() + seconds
    while not condition() and thread.is_alive() and time.monotonic() < end:
        time.sleep(0.001)
