import glob
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

import _tovarin


def test_docstring_and_names():
    assert _tovarin.__doc__ == "Korvane periodic SOAP and ACSF CPU descriptors"
    names = [n for n in vars(_tovarin) if not n.startswith("__")]
    assert names == [
        "CancelledError", "ComputeControl", "build_neighbor_graph",
        "compute_coulomb_matrix", "compute_matrix", "compute_mbtr", "compute_ead",
        "compute_pyxtal", "compute_featomic_atomic_composition",
        "compute_featomic_sorted_distances", "compute_featomic_neighbor_list",
        "compute_featomic_spherical", "compute_featomic_spherical_by_pair",
        "SoapCalculator", "SoapTurboCalculator", "AcsfCalculator", "C00PSMlffCalculator",
        "MtpCalculator", "NepCalculator",
        "SoapOptions", "C00PSMlffOptions", "SoapTurboOptions", "AcsfOptions", "MtpOptions",
        "NepOptions"]


def test_cancelled_error_derives_from_exception_only():
    assert issubclass(_tovarin.CancelledError, Exception)
    assert not issubclass(_tovarin.CancelledError, RuntimeError)
    assert _tovarin.CancelledError.__module__ == "_tovarin"


def test_control_methods():
    c = _tovarin.ComputeControl()
    assert (c.cancelled(), c.completed(), c.total()) == (False, 0, 0)
    c.cancel()
    assert c.cancelled()
    c.reset(3)
    assert (c.cancelled(), c.completed(), c.total()) == (False, 0, 3)
    c.reset(-1)
    assert c.total() == -1
    with pytest.raises(TypeError):
        c.reset(2**63)
    with pytest.raises(TypeError):
        c.reset(total=1)
    with pytest.raises(AttributeError):
        c.anything = 1
    assert "arg0" in _tovarin.ComputeControl.reset.__doc__


def test_signature_texts():
    doc = _tovarin.build_neighbor_graph.__doc__
    assert doc.startswith("build_neighbor_graph(numbers: ")
    assert doc.rstrip().endswith("-> tuple")
    # Options classes are registered after every calculator, so a constructor
    # names its record by the native type.
    for calculator, record in [("SoapCalculator", "SoapOptions"),
                               ("SoapTurboCalculator", "SoapTurboOptions"),
                               ("AcsfCalculator", "AcsfOptions"),
                               ("C00PSMlffCalculator", "C00PSMlffOptions"),
                               ("MtpCalculator", "MtpOptions"), ("NepCalculator", "NepOptions")]:
        init = getattr(_tovarin, calculator).__init__.__doc__
        assert f"arg0: korvane::{record}" in init, init


def find_interpreter(version):
    candidates = [shutil.which(f"python{version}")] + sorted(
        glob.glob(os.path.expanduser(f"~/.pyenv/versions/{version}*/bin/python{version}")))
    for exe in filter(None, candidates):
        if subprocess.run([exe, "-c", "pass"], capture_output=True).returncode == 0:
            return exe
    return None


# Other interpreters than 3.11 already fail in the dynamic loader (C-API symbols differ).
@pytest.mark.parametrize("version", ["3.11"])
def test_other_interpreter_refuses_the_module(tmp_path, version):
    exe = find_interpreter(version)
    if exe is None:
        pytest.skip(f"no Python {version} on this machine")
    shutil.copy(_tovarin.__file__, tmp_path / "_tovarin.so")
    proc = subprocess.run([exe, "-c", "import _tovarin"], cwd=tmp_path, capture_output=True, text=True,
                          env={**os.environ, "PYTHONPATH": str(tmp_path)})
    assert proc.returncode != 0
    assert "ImportError: Python version mismatch: module was compiled for Python 3.12, " \
           "but the interpreter version is incompatible: " + version in proc.stderr


def test_reimport_returns_the_cached_module():
    del sys.modules["_tovarin"]
    import _tovarin as again
    assert again.ComputeControl is _tovarin.ComputeControl
