"""Calculators of every family built from one name, for the table of the rules
they share and for the tests that attack them from other threads and in child
interpreters."""

import subprocess
import sys
from pathlib import Path

import numpy as np

import _tovarin
import c00ps_helpers
import mlip4_helpers
import soap_helpers
import soapturbo_helpers
from acsf_helpers import acsf_options
from batches import batch_dict, random_structure
from mtp_helpers import mlip2_text
from nep_helpers import calculator as nep_calculator, write_model
from thread_helpers import child_env

# One calculator per family; "mtp" is the descriptor built from the options,
# "mlip2" and "mlip4" the moment tensors read from a model file.
KINDS = ["soap", "soapturbo", "acsf", "c00ps", "mtp", "mlip2", "mlip4", "nep"]
# SOAP with its rows averaged over each structure, inside or after the power spectrum.
AVERAGED = ["soap_inner", "soap_outer"]

# The classes, with the options records their constructors take.
CLASSES = {
    "soap": (_tovarin.SoapCalculator, "SoapOptions"),
    "soapturbo": (_tovarin.SoapTurboCalculator, "SoapTurboOptions"),
    "acsf": (_tovarin.AcsfCalculator, "AcsfOptions"),
    "c00ps": (_tovarin.C00PSMlffCalculator, "C00PSMlffOptions"),
    "mtp": (_tovarin.MtpCalculator, "MtpOptions"),
    "nep": (_tovarin.NepCalculator, "NepOptions"),
}

FAMILY = {"soap_inner": "soap", "soap_outer": "soap", "mlip2": "mtp", "mlip4": "mtp"}

ACSF_G2 = ((0.5, 0.0), (1.2, 1.5), (0.05, 3.0))


def _options(kind, folder, slow):
    """The options record of `kind`; `slow` gives options whose rows take long
    enough that a cancel from another thread arrives during the call."""
    if kind in ("soap", "soap_inner", "soap_outer"):
        fields = dict(n_max=6, l_max=6, r_cut=5.0) if slow else {}
        if kind == "soap_outer":
            fields.update(inner_average=False, outer_average=True)
        elif kind == "soap":
            fields.update(inner_average=False)
        return soap_helpers.options(**fields)
    if kind == "soapturbo":
        if slow:
            return soapturbo_helpers.options(alpha_max=[6, 6], l_max=6, rcut_hard=4.0,
                                             rcut_soft=3.5)
        return soapturbo_helpers.options()
    if kind == "acsf":
        if slow:
            return acsf_options([1, 8], r_cut=6.0, g2=ACSF_G2 * 4, g4=[
                (eta, z, l) for eta in (0.001, 0.01, 0.1, 0.5) for z in (1.3, 2.7, 4.1)
                for l in (1.0, -1.0)])
        return acsf_options([1, 8], r_cut=4.0, g2=[(0.5, 0.0)], g4=[(0.1, 1.0, 1.0)])
    if kind == "c00ps":
        if slow:
            return c00ps_helpers.c00ps_options([1, 8])
        return c00ps_helpers.c00ps_options([1, 8], r_cut=3.5, n_radial=4, l_max=3)
    if kind in ("mtp", "mlip2", "mlip4"):
        o = _tovarin.MtpOptions()
        o.species = [1, 8]
        if kind == "mtp" and slow:
            o.min_dist, o.max_dist, o.max_rank = 0.4, 3.2, 4
            o.radial_funcs_count, o.radial_basis_size = 2, 3
        elif kind == "mlip2":
            path = folder / "pot.mtp"
            path.write_text(mlip2_text(species_count=2, max_dist=5.0, basis_size=8,
                                       radial_basis_type="RBChebyshev_repuls") if slow else
                            mlip2_text(species_count=2))
            o.potential_path = str(path)
        elif kind == "mlip4":
            path = folder / "pot.json"
            radial = mlip4_helpers.chebyshev(basis_size=8, maxdist=5.0) if slow else None
            path.write_text(mlip4_helpers.mlip4_text(
                mlip4_helpers.mlip4_document(radial_basis=radial)))
            o.potential_path = str(path)
        return o
    if kind == "nep":
        if slow:
            return write_model(folder / "model.txt", symbols=("H", "O"), n_max=(8, 8),
                               basis=(8, 8), l_max=(4, 1, 1, 1, 1, 1, 1))
        return write_model(folder / "model.txt", symbols=("H", "O"))
    raise KeyError(kind)


def make_calculator(kind, folder, num_threads=0, slow=False):
    """A calculator of `kind` (one of KINDS or AVERAGED) for species 1 and 8 whose
    model files, if any, are written into `folder`."""
    o = _options(kind, Path(folder), slow)
    if kind == "nep":
        return nep_calculator(o, num_threads)
    o.num_threads = num_threads
    return CLASSES[FAMILY.get(kind, kind)][0](o)


def batch_of(structures, seed=7, atoms=12):
    rng = np.random.default_rng(seed)
    return batch_dict([random_structure(rng, atoms) for _ in range(structures)])


def run_child(code, timeout=240):
    """Runs `code` in a fresh interpreter that sees these helpers; a crash shows
    as its return code instead of taking the test run down."""
    return subprocess.run([sys.executable, "-c", code], env=child_env(), capture_output=True,
                          text=True, timeout=timeout)
