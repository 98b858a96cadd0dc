"""The rules every per-atom calculator shares: a lone structure runs its atoms on
the threads, a batch its structures; progress, rows and cancellation follow."""

import numpy as np
import pytest

import _tovarin as tv
import acsf_helpers as ah
import c00ps_helpers as ch
import mlip4_helpers as m4
import mtp_helpers as mh
import nep_helpers as nh
import soap_helpers as sh
import soapturbo_helpers as th
from batches import make_batch
from thread_helpers import start_thread

# Calculators that reset the control count finished structures; the moment
# tensors count started ones and never reset; NEP neither resets nor counts.
RESETS = {"soap", "soap_inner", "soap_outer", "soapturbo", "acsf", "c00ps"}
NO_COUNT = {"nep"}
NAMES = ["soap", "soap_inner", "soap_outer", "soapturbo", "acsf", "c00ps", "mtp_native",
         "mtp_mlip2", "mtp_mlip4", "nep"]
PER_ATOM = [n for n in NAMES if n not in ("soap_inner", "soap_outer")]


@pytest.fixture(scope="module")
def factory(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("driver")
    mlip2 = tmp / "p.mtp"
    mlip2.write_text(mh.mlip2_text(species_count=2, funcs_count=2))
    mlip4 = tmp / "p.json"
    mlip4.write_text(m4.mlip4_text(m4.mlip4_document()))
    nep = nh.write_model(tmp / "nep.txt", symbols=("H", "O"), cutoff=(4.0, 3.5))

    def soap(threads, **fields):
        o = sh.options(**fields)
        o.num_threads = threads
        calc = tv.SoapCalculator(o)
        averaged = o.inner_average or o.outer_average
        return lambda *b, **kw: calc.compute(*b, inner_average=averaged, **kw)

    def mtp(threads, path=None):
        o = tv.MtpOptions()
        o.species, o.num_threads = [1, 8], threads
        if path is None:
            o.max_dist, o.max_rank, o.radial_basis_size = 4.0, 3, 3
        else:
            o.potential_path = str(path)
        return tv.MtpCalculator(o).compute

    makers = {
        "soap": lambda n: soap(n, inner_average=False),
        "soap_inner": lambda n: soap(n),
        "soap_outer": lambda n: soap(n, inner_average=False, outer_average=True),
        "soapturbo": lambda n: tv.SoapTurboCalculator(th.options(num_threads=n)).compute,
        "acsf": lambda n: tv.AcsfCalculator(ah.acsf_options(
            (1, 8), r_cut=4.0, g2=[(1.0, 0.5)], g4=[(0.5, 1.0, 1.0)], num_threads=n)).compute,
        "c00ps": lambda n: tv.C00PSMlffCalculator(ch.c00ps_options(
            r_cut=3.5, n_radial=4, l_max=3, num_threads=n)).compute,
        "mtp_native": lambda n: mtp(n),
        "mtp_mlip2": lambda n: mtp(n, mlip2),
        "mtp_mlip4": lambda n: mtp(n, mlip4),
        "nep": lambda n: nh.calculator(nep, n).compute,
    }
    return lambda name, threads=0: makers[name](threads)


def structure(rng, n_atoms, density=0.08):
    edge = (n_atoms / density) ** (1.0 / 3.0)
    cell = np.diag([edge, edge * 1.05, edge * 0.97]) + rng.uniform(-0.3, 0.3, (3, 3))
    positions = rng.uniform(0.0, 1.0, (n_atoms, 3)) @ cell
    return rng.choice([1, 8], n_atoms).astype(np.int32), positions, cell


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("threads", [1, 3])
def test_progress_counts_structures(factory, rng, name, threads):
    compute = factory(name, threads)
    for count in (1, 5):
        batch = make_batch([structure(rng, n) for n in (6, 9, 1, 12, 7)[:count]])
        control = tv.ComputeControl()
        compute(*batch, control=control)
        expected = 0 if name in NO_COUNT else count
        assert control.completed() == expected
        assert control.total() == (count if name in RESETS else 0)


@pytest.mark.parametrize("name", NAMES)
def test_lone_structure_rows_do_not_depend_on_the_thread_count(factory, rng, name):
    batch = make_batch([structure(rng, 150)])
    rows = [factory(name, n)(*batch) for n in (1, 2, 8)]
    if name in ("soap_inner", "soap_outer"):
        # The average of a lone structure is summed per thread, then across
        # the threads: the last bits follow the thread count.
        for other in rows[1:]:
            np.testing.assert_allclose(other, rows[0], rtol=1e-12, atol=1e-14)
    else:
        for other in rows[1:]:
            assert other.tobytes() == rows[0].tobytes()


@pytest.mark.parametrize("name", PER_ATOM)
def test_lone_structure_rows_equal_its_rows_inside_a_batch(factory, rng, name):
    lone = structure(rng, 80)
    others = [structure(rng, 7), structure(rng, 11)]
    compute = factory(name, 4)
    alone = compute(*make_batch([lone]))
    batched = compute(*make_batch([others[0], lone, others[1]]))
    assert batched[7:87].tobytes() == alone.tobytes()


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("threads", [1, 4])
def test_cancel_during_one_large_structure_raises(factory, name, threads):
    rng = np.random.default_rng(11)
    batch = make_batch([structure(rng, 3000)])
    compute = factory(name, threads)
    control = tv.ComputeControl()
    thread, box = start_thread(lambda: compute(*batch, control=control))
    # Cancel until the call ends: the resetting calculators clear a cancel that
    # comes before their reset, so one lone cancel could be lost.
    while thread.is_alive():
        control.cancel()
        thread.join(0.002)
    thread.join(120)
    assert not thread.is_alive()
    assert "result" not in box
    assert isinstance(box["error"], tv.CancelledError)
    assert str(box["error"]) == "descriptor computation cancelled"
    if name in RESETS:
        assert control.completed() <= (1 if name in ("soapturbo", "c00ps") else 0)


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("count", [1, 3])
def test_control_cancelled_before_the_call(factory, rng, name, count):
    batch = make_batch([structure(rng, n) for n in (8, 5, 10)[:count]])
    compute = factory(name, 2)
    control = tv.ComputeControl()
    control.cancel()
    if name in RESETS:
        # The reset clears the cancel: the call runs and counts every structure.
        out = compute(*batch, control=control)
        assert out.tobytes() == compute(*batch).tobytes()
        assert control.completed() == count and not control.cancelled()
    else:
        with pytest.raises(tv.CancelledError, match="descriptor computation cancelled"):
            compute(*batch, control=control)
        assert control.completed() == 0 and control.cancelled()
