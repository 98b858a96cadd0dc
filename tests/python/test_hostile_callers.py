"""Callers that try to break a computation: absurd thread counts, arrays
rewritten by another thread during a call, a cancel cleared again before the
call ends, non-finite positions, option values that gave non-finite rows and
model files whose messages are not UTF-8."""

import textwrap
import threading
import time

import numpy as np
import pytest

import _tovarin
import soapturbo_helpers
from hostile_helpers import KINDS, batch_of, make_calculator, run_child
from nep_helpers import calculator as nep_calculator, write_model


@pytest.mark.parametrize("kind", KINDS)
def test_absurd_thread_counts_give_the_serial_rows(kind, tmp_path):
    result = run_child(textwrap.dedent(f"""
        import numpy as np
        from hostile_helpers import batch_of, make_calculator
        for structures in (1, 3):
            data = batch_of(structures)
            serial = make_calculator({kind!r}, {str(tmp_path)!r}, 1).compute(**data)
            for threads in (100000, 2**31 - 1):
                rows = make_calculator({kind!r}, {str(tmp_path)!r}, threads).compute(**data)
                assert np.array_equal(rows, serial), (structures, threads)
        print("ok")
    """))
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.strip() == "ok"


def test_absurd_soap_compute_thread_argument(tmp_path):
    result = run_child(textwrap.dedent(f"""
        import numpy as np
        from hostile_helpers import batch_of, make_calculator
        calc = make_calculator("soap", {str(tmp_path)!r})
        data = batch_of(1)
        serial = calc.compute(**data, num_threads=1, inner_average=False)
        for threads in (100000, 2**31 - 1):
            assert np.array_equal(
                calc.compute(**data, num_threads=threads, inner_average=False), serial)
        print("ok")
    """))
    assert result.returncode == 0, result.stderr[-2000:]


@pytest.mark.parametrize("kind", ["acsf", "mtp", "mlip2", "nep", "soap"])
def test_offsets_rewritten_during_the_call(kind, tmp_path):
    # Every mix of the two offset arrays but the good one is invalid, so a call
    # either refuses its copy or computes exactly the reference rows.
    result = run_child(textwrap.dedent(f"""
        import threading, time
        import numpy as np
        from hostile_helpers import batch_of, make_calculator
        calc = make_calculator({kind!r}, {str(tmp_path)!r}, 2)
        data = batch_of(4, atoms=16)
        reference = calc.compute(**data)
        offsets = data["offsets"]
        good = offsets.copy()
        bad = np.array([0, 10**9, -5, 7, 64], dtype=np.int64)
        stop = threading.Event()
        def scribble():
            while not stop.is_set():
                offsets[:] = bad
                offsets[:] = good
        thread = threading.Thread(target=scribble)
        thread.start()
        refused = computed = 0
        deadline = time.monotonic() + 3.0
        try:
            while refused + computed < 400 and time.monotonic() < deadline:
                try:
                    rows = calc.compute(**data)
                except ValueError:
                    refused += 1
                    continue
                computed += 1
                assert np.array_equal(rows, reference)
        finally:
            stop.set()
            thread.join()
        print("ok", refused, computed)
    """))
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.startswith("ok")


@pytest.mark.parametrize("structures", [1, 6])
@pytest.mark.parametrize("kind", KINDS)
def test_a_cancel_cleared_again_still_cancels(kind, structures, tmp_path):
    # Another thread cancels and resets the control over and over: every call
    # either raises CancelledError or returns the full rows, never rows left zero.
    calc = make_calculator(kind, tmp_path, 2)
    data = batch_of(structures, atoms=24 if structures == 1 else 10)
    reference = calc.compute(**data)
    control = _tovarin.ComputeControl()
    stop = threading.Event()

    def flicker():
        while not stop.is_set():
            control.cancel()
            control.reset(0)

    thread = threading.Thread(target=flicker)
    thread.start()
    cancelled = finished = 0
    deadline = time.monotonic() + 2.0
    try:
        while cancelled + finished < 150 and time.monotonic() < deadline:
            try:
                rows = calc.compute(**data, control=control)
            except _tovarin.CancelledError:
                cancelled += 1
                continue
            finished += 1
            np.testing.assert_array_equal(rows, reference)
    finally:
        stop.set()
        thread.join()


def test_nep_refuses_non_finite_positions(tmp_path):
    calc = nep_calculator(write_model(tmp_path / "model.txt", symbols=("H", "O")))
    data = batch_of(2)
    for bad in (np.nan, np.inf):
        data["positions"][5, 1] = bad
        with pytest.raises(ValueError, match="^positions must be finite$"):
            calc.compute(**data)


def _spherical(kind):
    return lambda data, cutoff: _tovarin.compute_featomic_spherical(
        **data, species=[1, 8], cutoff=cutoff, max_radial=2, max_angular=2, kind=kind)


def _soapturbo(data, cutoff):
    o = soapturbo_helpers.options(rcut_hard=cutoff, rcut_soft=min(cutoff, 3.0))
    return _tovarin.SoapTurboCalculator(o).compute(**data)


def _neighbor_graph(data, cutoff):
    n = int(data["offsets"][1])  # the first structure alone
    return _tovarin.build_neighbor_graph(data["numbers"][:n], data["positions"][:n],
                                         data["cells"][0], data["pbc"][0], cutoff)


FEATOMIC_PARAMETERS = "invalid Featomic descriptor parameters"
NEIGHBOR_CUTOFF = "neighbor cutoff must be finite and positive"

# Every entry point that reads positions without the full batch check, with the
# message of the check that comes before the position test (a zero cutoff).
POSITION_READERS = {
    "featomic sorted distances": (
        lambda data, cutoff: _tovarin.compute_featomic_sorted_distances(
            **data, species=[1, 8], cutoff=cutoff, max_neighbors=4), FEATOMIC_PARAMETERS),
    "featomic neighbor list": (
        lambda data, cutoff: _tovarin.compute_featomic_neighbor_list(**data, cutoff=cutoff),
        NEIGHBOR_CUTOFF),
    "featomic spherical expansion": (_spherical(0), FEATOMIC_PARAMETERS),
    "featomic radial spectrum": (_spherical(2), FEATOMIC_PARAMETERS),
    "featomic power spectrum": (_spherical(3), FEATOMIC_PARAMETERS),
    "featomic LODE": (_spherical(4), FEATOMIC_PARAMETERS),
    "featomic expansion by pair": (
        lambda data, cutoff: _tovarin.compute_featomic_spherical_by_pair(
            **data, species=[1, 8], cutoff=cutoff, max_radial=2, max_angular=2),
        FEATOMIC_PARAMETERS),
    "SOAPTurbo": (_soapturbo, "invalid SOAPTurbo parameters"),
    "neighbor graph": (_neighbor_graph, NEIGHBOR_CUTOFF),
}


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf], ids=["nan", "+inf", "-inf"])
@pytest.mark.parametrize("name", sorted(POSITION_READERS))
def test_non_finite_positions_are_refused(name, bad):
    call, earlier = POSITION_READERS[name]
    data = batch_of(2)
    call(data, 3.0)  # the batch itself is accepted
    data["positions"][5, 1] = bad
    with pytest.raises(ValueError, match="^positions must be finite$"):
        call(data, 3.0)
    # The parameter check still comes first.
    with pytest.raises(ValueError, match=f"^{earlier}$"):
        call(data, 0.0)


@pytest.mark.parametrize("name", sorted(set(POSITION_READERS) - {"featomic LODE"}))
def test_a_singular_cell_is_reported_before_a_non_finite_position(name):
    call, _ = POSITION_READERS[name]
    data = batch_of(2)
    data["positions"][5, 1] = np.nan
    data["cells"][0, 2] = data["cells"][0, 0]
    with pytest.raises(ValueError, match="^cell matrix is singular$"):
        call(data, 3.0)


@pytest.mark.parametrize("bad", [np.nan, np.inf, -np.inf], ids=["nan", "+inf", "-inf"])
@pytest.mark.parametrize("per_system", [True, False])
def test_atomic_composition_ignores_positions(bad, per_system):
    data = batch_of(2)
    expected = _tovarin.compute_featomic_atomic_composition(**data, species=[1, 8],
                                                            per_system=per_system)
    data["positions"][5, 1] = bad
    np.testing.assert_array_equal(
        _tovarin.compute_featomic_atomic_composition(**data, species=[1, 8],
                                                     per_system=per_system), expected)


@pytest.mark.parametrize("content, error, message", [
    (b"nep4 1 \xff\n", ValueError, r"unknown element in NEP model: \xff"),
    (b"nep4 1 H\ncutoff \xfe\xff 4 1 1\n", ValueError, r"invalid radial cutoff: \xfe\xff"),
])
def test_non_utf8_bytes_of_a_model_file_arrive_escaped(tmp_path, content, error, message):
    path = tmp_path / "model.txt"
    path.write_bytes(content)
    with pytest.raises(error) as info:
        nep_calculator(path)
    assert str(info.value) == message


def _lode(radial_radius, **kw):
    return lambda data: _tovarin.compute_featomic_spherical(
        **data, species=[1, 8], kind=4, radial_radius=radial_radius, **kw)


def _soapturbo_with(**fields):
    def call(data):
        per_species = {k: [v, v] for k, v in fields.items() if k != "nf"}
        o = soapturbo_helpers.options(**per_species, **({"nf": fields["nf"]} if "nf" in fields else {}))
        return _tovarin.SoapTurboCalculator(o).compute(**data)
    return call


SOAPTURBO_SPECIES = "SOAPTurbo species parameters must remain positive and finite"

# Values accepted before that gave non-finite rows from an ordinary batch. The
# LODE radii beyond the reach of its series: with the default max_radial 6 and
# k_cutoff 2.5 the widest Gaussian is 0.35 radial_radius, so from about 30.
NON_FINITE_ROWS = {
    "spherical cutoff 1e-300": (
        lambda data: _tovarin.compute_featomic_spherical(**data, species=[1, 8], cutoff=1e-300),
        FEATOMIC_PARAMETERS),
    "radial spectrum cutoff 1e-300": (
        lambda data: _tovarin.compute_featomic_spherical(**data, species=[1, 8], cutoff=1e-300,
                                                         kind=2), FEATOMIC_PARAMETERS),
    "by pair cutoff 1e-300": (
        lambda data: _tovarin.compute_featomic_spherical_by_pair(**data, species=[1, 8],
                                                                 cutoff=1e-300),
        FEATOMIC_PARAMETERS),
    "LODE radius 1e-300": (_lode(1e-300), FEATOMIC_PARAMETERS),
    "LODE radius 50": (_lode(50.0), FEATOMIC_PARAMETERS),
    "LODE radius 100": (_lode(100.0), FEATOMIC_PARAMETERS),
    "LODE radius 1e6": (_lode(1e6), FEATOMIC_PARAMETERS),
    "LODE radius 1e300": (_lode(1e300), FEATOMIC_PARAMETERS),
    "SOAPTurbo nf 1e-300": (_soapturbo_with(nf=1e-300), "invalid SOAPTurbo parameters"),
    "SOAPTurbo nf 1e300": (_soapturbo_with(nf=1e300), "invalid SOAPTurbo parameters"),
    "SOAPTurbo atom_sigma_r 1e-300": (_soapturbo_with(atom_sigma_r=1e-300), SOAPTURBO_SPECIES),
    "SOAPTurbo atom_sigma_r 1e300": (_soapturbo_with(atom_sigma_r=1e300), SOAPTURBO_SPECIES),
    "SOAPTurbo atom_sigma_t 1e-300": (_soapturbo_with(atom_sigma_t=1e-300), SOAPTURBO_SPECIES),
}


@pytest.mark.parametrize("name", sorted(NON_FINITE_ROWS))
def test_values_that_gave_non_finite_rows_are_refused(name):
    call, message = NON_FINITE_ROWS[name]
    with pytest.raises(ValueError, match=f"^{message}$"):
        call(batch_of(2))


# Just inside each bound the rows are finite.
@pytest.mark.parametrize("call", [
    lambda data: _tovarin.compute_featomic_spherical(**data, species=[1, 8], cutoff=1e-15,
                                                     max_radial=6),
    lambda data: _tovarin.compute_featomic_spherical_by_pair(**data, species=[1, 8],
                                                             cutoff=1e-100, max_radial=0),
    _lode(29.0),  # 2.5 x 29 sqrt(6) / 7 = 25.4
    _lode(10.0, max_radial=0),
    _soapturbo_with(nf=1e-6), _soapturbo_with(nf=1e6),
    _soapturbo_with(atom_sigma_r=1e-6), _soapturbo_with(atom_sigma_r=1e6),
    _soapturbo_with(atom_sigma_t=1e-6),
])
def test_values_inside_the_bounds_give_finite_rows(call):
    out = call(batch_of(2))
    assert np.all(np.isfinite(out[0] if isinstance(out, tuple) else out))
