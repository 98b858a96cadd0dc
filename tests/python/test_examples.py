"""Every script under examples/ runs and its own checks pass: the examples are
documentation that cannot go stale."""

import os
import re
import signal
import subprocess
import sys

import pytest

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples")


def example(name):
    return os.path.normpath(os.path.join(EXAMPLES, name))


def default_sigint():
    # A child started from a background job inherits an ignored SIGINT, and
    # Python then installs no KeyboardInterrupt handler; give it the default.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


@pytest.mark.parametrize("script, args, expected", [
    ("rocksalt.py", [], r"equivalent Na rows equal: True, Cl rows equal: True"),
    ("ase_regression.py", [], r"SOAP, \d+ of \d+ columns: held-out error"),
    ("progress_bar.py", [], r"finished: 400 of 400 structures"),
    ("dask_cluster.py", [], r"bit-identical to one process"),
])
def test_example_runs_and_its_checks_pass(script, args, expected):
    done = subprocess.run([sys.executable, example(script), *args], capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert re.search(expected, done.stdout), done.stdout


def test_progress_bar_cancels_on_ctrl_c():
    structures = 50000  # far more than the child reaches before the signal
    child = subprocess.Popen([sys.executable, example("progress_bar.py"), "--structures",
                              str(structures)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, preexec_fn=default_sigint)
    try:
        assert child.stdout.readline() == "started\n"
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 130, err
    found = re.search(r"cancelled after (\d+) of (\d+) structures: descriptor computation cancelled",
                      out)
    assert found, out
    assert int(found[1]) < structures and int(found[2]) == structures
