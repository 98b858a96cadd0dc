"""The compute frame shared by every calculator: argument shapes, results, control."""

import numpy as np
import pytest

import _tovarin
import soap_helpers
from acsf_helpers import acsf_options
from batches import batch_dict, random_structure
from c00ps_helpers import c00ps_options
from nep_helpers import calculator as nep_calculator, write_model


@pytest.fixture(params=["soap", "acsf", "c00ps", "mtp", "nep"])
def calc(request, tmp_path):
    kind = request.param
    if kind == "soap":
        return _tovarin.SoapCalculator(soap_helpers.options(inner_average=False))
    if kind == "acsf":
        return _tovarin.AcsfCalculator(acsf_options([1, 8], r_cut=4.0, g2=[(0.5, 0.0)]))
    if kind == "c00ps":
        return _tovarin.C00PSMlffCalculator(c00ps_options([1, 8], r_cut=4.0, n_radial=3, l_max=2))
    if kind == "mtp":
        o = _tovarin.MtpOptions()
        o.species = [1, 8]
        return _tovarin.MtpCalculator(o)
    return nep_calculator(write_model(tmp_path / "model.txt", symbols=("H", "O")))


def good_batch(rng):
    return batch_dict([random_structure(rng, 5), random_structure(rng, 3)])


@pytest.mark.parametrize("change, message", [
    (dict(positions=np.zeros((8, 2))), "invalid StructureBatch array shapes"),
    (dict(cells=np.zeros((2, 9))), "invalid StructureBatch array shapes"),
    (dict(pbc=np.ones(2, dtype=np.int32)), "invalid StructureBatch array shapes"),
    (dict(offsets=np.zeros(0, dtype=np.int64)), "invalid StructureBatch array shapes"),
    (dict(numbers=np.ones(7, dtype=np.int32)), "StructureBatch arrays have inconsistent lengths"),
    (dict(offsets=np.array([0, 5, 8, 8])), "StructureBatch arrays have inconsistent lengths"),
])
def test_shape_messages(calc, rng, change, message):
    batch = dict(good_batch(rng), **change)
    with pytest.raises(ValueError) as err:
        calc.compute(**batch)
    assert str(err.value) == message


def test_result_is_a_new_c_ordered_float64_array(calc, rng):
    batch = good_batch(rng)
    for a in batch.values():
        a.setflags(write=False)  # read-only input is accepted
    rows = calc.compute(**batch)
    assert rows.dtype == np.float64 and rows.flags.c_contiguous and rows.flags.owndata
    assert rows.shape == (8, calc.feature_count)
    again = calc.compute(**batch, control=None)
    np.testing.assert_array_equal(rows, again)
    assert not np.shares_memory(rows, again)


def test_atoms_without_structures_give_zero_rows(calc):
    # offsets [0] describe no structure: no kernel writes, and no row is left uninitialised.
    batch = dict(numbers=np.ones(4, dtype=np.int32), positions=np.zeros((4, 3)),
                 cells=np.zeros((0, 3, 3)), pbc=np.zeros((0, 3), dtype=np.int32),
                 offsets=np.zeros(1, dtype=np.int64))
    for _ in range(3):
        rows = calc.compute(**batch)
        assert rows.shape == (4, calc.feature_count)
        assert not rows.any()


def test_strided_and_cast_inputs_match_contiguous(calc, rng):
    batch = good_batch(rng)
    base = calc.compute(**batch)
    wide = np.zeros((8, 6))
    wide[:, ::2] = batch["positions"]
    cast = dict(batch, positions=wide[:, ::2], numbers=batch["numbers"].astype(np.float64) + 0.4,
                offsets=batch["offsets"].astype(np.int32))
    np.testing.assert_array_equal(calc.compute(**cast), base)


def test_a_control_cancelled_before_the_call(calc, rng):
    # SOAP, ACSF and C00PS-MLFF reset the control before computing; the others stop at once.
    control = _tovarin.ComputeControl()
    control.cancel()
    if isinstance(calc, (_tovarin.SoapCalculator, _tovarin.AcsfCalculator,
                         _tovarin.C00PSMlffCalculator)):
        calc.compute(**good_batch(rng), control=control)
        assert not control.cancelled() and control.completed() == control.total() == 2
        return
    with pytest.raises(_tovarin.CancelledError, match="^descriptor computation cancelled$"):
        calc.compute(**good_batch(rng), control=control)


def test_closed_calculator_is_refused(calc, rng):
    calc.close()
    assert calc.closed()
    with pytest.raises(RuntimeError, match="calculator is closed$"):
        calc.compute(**good_batch(rng))
