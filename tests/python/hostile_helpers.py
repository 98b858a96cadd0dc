"""Calculators of every family built from one name, for the tests that attack
them from other threads and in child interpreters."""

import subprocess
import sys
from pathlib import Path

import numpy as np

import _tovarin
import soap_helpers
from acsf_helpers import acsf_options
from batches import batch_dict, random_structure
from mtp_helpers import mlip2_text
from nep_helpers import calculator as nep_calculator, write_model
from thread_helpers import child_env

KINDS = ["soap", "acsf", "mtp", "mlip2", "nep"]


def make_calculator(kind, folder, num_threads=0):
    folder = Path(folder)
    if kind == "soap":
        return _tovarin.SoapCalculator(
            soap_helpers.options(inner_average=False, num_threads=num_threads))
    if kind == "acsf":
        return _tovarin.AcsfCalculator(acsf_options(
            [1, 8], r_cut=4.0, g2=[(0.5, 0.0)], g4=[(0.1, 1.0, 1.0)], num_threads=num_threads))
    if kind in ("mtp", "mlip2"):
        o = _tovarin.MtpOptions()
        o.species = [1, 8]
        o.num_threads = num_threads
        if kind == "mlip2":
            path = folder / "pot.mtp"
            path.write_text(mlip2_text(species_count=2))
            o.potential_path = str(path)
        return _tovarin.MtpCalculator(o)
    return nep_calculator(write_model(folder / "model.txt", symbols=("H", "O")), num_threads)


def batch_of(structures, seed=7, atoms=12):
    rng = np.random.default_rng(seed)
    return batch_dict([random_structure(rng, atoms) for _ in range(structures)])


def run_child(code, timeout=240):
    """Runs `code` in a fresh interpreter that sees these helpers; a crash shows
    as its return code instead of taking the test run down."""
    return subprocess.run([sys.executable, "-c", code], env=child_env(), capture_output=True,
                          text=True, timeout=timeout)
