"""The rules every per-atom calculator shares, one table over all of them:
signatures, progress on the control, cancellation from a second thread, and how
a lone structure runs its atoms on the threads while a batch runs its structures."""

import time

import numpy as np
import pytest

import _tovarin as tv
from batches import make_batch, random_structure, tiny_supercell
from hostile_helpers import AVERAGED, CLASSES, KINDS, make_calculator
from thread_helpers import (assert_cancel_survives_the_second_call, shortest_run, start_thread,
                            wait_for)

# Calculators that reset the control count finished structures; the moment
# tensors count started ones and never reset; NEP neither resets nor counts.
RESETS = {"soap", "soap_inner", "soap_outer", "soapturbo", "acsf", "c00ps"}
COUNTS_STARTED = {"mtp", "mlip2", "mlip4"}
NO_COUNT = {"nep"}
NAMES = KINDS + AVERAGED
CANCELLED = "descriptor computation cancelled"
EMPTY = (np.zeros(0, np.int32), np.zeros((0, 3)), np.eye(3) * 5.0)


@pytest.fixture(scope="module")
def make(tmp_path_factory):
    folder = tmp_path_factory.mktemp("calculators")
    return lambda kind, threads=0, slow=False: make_calculator(kind, folder, threads, slow)


def structure(rng, n_atoms, density=0.08):
    edge = (n_atoms / density) ** (1.0 / 3.0)
    return random_structure(rng, n_atoms, [1, 8], edges=(edge, edge * 1.05, edge * 0.97), skew=0.3)


# --- signatures -----------------------------------------------------------

ARRAY = "typing.Annotated[numpy.typing.ArrayLike, numpy.{}]"
BATCH_ARGUMENTS = ("numbers: {}, positions: {}, cells: {}, pbc: {}, offsets: {}, "
                   "control: _tovarin.ComputeControl = None").format(
    *(ARRAY.format(t) for t in ("int32", "float64", "float64", "int32", "int64")))
# SOAP alone takes a thread count and the averaging at the call.
EXTRA_ARGUMENTS = {"soap": [
    (", num_threads: typing.SupportsInt | typing.SupportsIndex = 0", ", num_threads: int = 0"),
    (", inner_average: bool = True",), (", outer_average: bool = False",)]}


@pytest.mark.parametrize("kind", sorted(CLASSES))
def test_constructor_and_compute_signatures(kind):
    cls, options = CLASSES[kind]
    name = cls.__name__
    assert cls.__init__.__doc__.strip() == (
        f"__init__(self: _tovarin.{name}, arg0: korvane::{options}) -> None")
    doc = cls.compute.__doc__.strip()
    head = f"compute(self: _tovarin.{name}, {BATCH_ARGUMENTS}"
    assert doc.startswith(head) and doc.endswith(") -> numpy.ndarray")
    rest = doc[len(head):-len(") -> numpy.ndarray")]
    for choices in EXTRA_ARGUMENTS.get(kind, []):
        given = next((c for c in choices if rest.startswith(c)), None)
        assert given is not None, (rest, choices)
        rest = rest[len(given):]
    assert rest == ""
    if kind != "soap":
        assert "num_threads" not in doc
    assert cls.__doc__ is None and getattr(tv, options).__doc__ is None


@pytest.mark.parametrize("kind", sorted(CLASSES))
def test_constructor_refuses_other_arguments_and_feature_count_is_read_only(kind, make):
    cls, options = CLASSES[kind]
    for bad in (None, 3):
        with pytest.raises(TypeError):
            cls(bad)
    for keyword in ("arg0", "options"):
        with pytest.raises(TypeError):
            cls(**{keyword: getattr(tv, options)()})
    calc = make(kind)
    assert callable(calc.closed) and calc.closed() is False
    with pytest.raises(AttributeError):
        calc.feature_count = 3


# --- progress ---------------------------------------------------------------

@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("threads", [1, 3])
def test_progress_counts_structures(make, rng, name, threads):
    calc = make(name, threads)
    for count in (1, 5):
        batch = make_batch([structure(rng, n) for n in (6, 9, 1, 12, 7)[:count]])
        control = tv.ComputeControl()
        calc.compute(*batch, control=control)
        expected = 0 if name in NO_COUNT else count
        assert control.completed() == expected
        assert control.total() == (count if name in RESETS else 0)


@pytest.mark.parametrize("name", sorted(RESETS))
def test_reset_clears_an_earlier_cancel_and_counts_every_structure(make, name):
    rng = np.random.default_rng(8)
    calc = make(name)
    control = tv.ComputeControl()
    control.reset(99)
    control.cancel()  # cleared by the call's reset
    calc.compute(*make_batch([random_structure(rng, 4), EMPTY, random_structure(rng, 3), EMPTY,
                              random_structure(rng, 5), random_structure(rng, 2)]), control)
    assert (control.completed(), control.total(), control.cancelled()) == (6, 6, False)
    # One structure, its atoms shared out over the threads, counts once.
    control.cancel()
    calc.compute(*make_batch([random_structure(rng, 9)]), control)
    assert (control.completed(), control.total(), control.cancelled()) == (1, 1, False)
    calc.compute(*make_batch([random_structure(rng, 5)]), control)
    assert (control.completed(), control.total()) == (1, 1)


def atoms_without_structures():
    """Offsets [0] with atoms present: nothing to compute, one zero row per atom."""
    numbers, positions, _ = random_structure(np.random.default_rng(4), 3)
    return (numbers, positions, np.zeros((0, 3, 3)), np.zeros((0, 3), np.int32),
            np.zeros(1, np.int64))


# Batches with nothing to compute: (batch, structures, atoms).
NOTHING_TO_COMPUTE = {
    "no_structures": (lambda: make_batch([]), 0, 0),
    "atoms_without_structures": (atoms_without_structures, 0, 3),
    "lone_structure_without_atoms": (lambda: make_batch([EMPTY]), 1, 0),
    "structures_without_atoms": (lambda: make_batch([EMPTY, EMPTY]), 2, 0),
}


# What a call with nothing to compute does with a control reset to a total of
# 9 (and cancelled, or not, before the call), by rule:
#   "resets"    the reset clears the cancel and sets the total; every structure,
#               with or without atoms, counts as finished;
#   "untouched" the empty result comes back and the control keeps what it held;
#   "started"   never reset: each structure counts as it starts and a pending
#               cancel raises CancelledError;
#   "clears"    never reset: the rows of atoms outside every structure are
#               cleared, and a pending cancel raises CancelledError.
NOTHING_TO_COMPUTE_RULES = {
    # Without atoms SOAPTurbo returns before its reset; the moment tensors from
    # options or an MLIP-2 file, and NEP, before any search. The MLIP-4 mode
    # runs its search and driver over the empty structures.
    **{name: ("resets", "resets") for name in ("soap", "soap_inner", "soap_outer", "acsf",
                                               "c00ps")},
    "soapturbo": ("untouched", "resets"),
    "mtp": ("untouched", "clears"),
    "mlip2": ("untouched", "clears"),
    "nep": ("untouched", "clears"),
    "mlip4": ("started", "started"),
}


def nothing_to_compute_outcome(rule, structures, cancelled):
    """(raises, (completed, total, cancelled) after the call)."""
    if rule == "resets":
        return False, (structures, structures, False)
    if rule == "untouched":
        return False, (0, 9, cancelled)
    if rule == "started" and not cancelled:
        return False, (structures, 9, False)
    return cancelled, (0, 9, cancelled)


@pytest.mark.parametrize("cancelled", [False, True])
@pytest.mark.parametrize("batch", sorted(NOTHING_TO_COMPUTE))
@pytest.mark.parametrize("name", NAMES)
def test_batches_with_nothing_to_compute(make, name, batch, cancelled):
    make_arrays, structures, atoms = NOTHING_TO_COMPUTE[batch]
    without_atoms, with_atoms = NOTHING_TO_COMPUTE_RULES[name]
    rule = without_atoms if atoms == 0 else with_atoms
    raises, after = nothing_to_compute_outcome(rule, structures, cancelled)
    calc = make(name)
    control = tv.ComputeControl()
    control.reset(9)
    if cancelled:
        control.cancel()
    if raises:
        with pytest.raises(tv.CancelledError, match=f"^{CANCELLED}$"):
            calc.compute(*make_arrays(), control=control)
    else:
        out = calc.compute(*make_arrays(), control=control)
        # An average has a row per structure, here a zero row.
        rows = structures if name in AVERAGED else atoms
        assert out.shape == (rows, calc.feature_count) and not out.any()
    assert (control.completed(), control.total(), control.cancelled()) == after


@pytest.mark.parametrize("batch", sorted(NOTHING_TO_COMPUTE))
@pytest.mark.parametrize("name", sorted(COUNTS_STARTED))
def test_nothing_to_compute_adds_to_an_earlier_count(make, rng, name, batch):
    # Never reset: what a call with nothing to compute counts adds to the
    # count an earlier call left.
    make_arrays, structures, atoms = NOTHING_TO_COMPUTE[batch]
    calc = make(name)
    control = tv.ComputeControl()
    control.reset(9)
    calc.compute(*make_batch([structure(rng, 4)]), control=control)
    calc.compute(*make_arrays(), control=control)
    added = structures if name == "mlip4" else 0
    assert (control.completed(), control.total(), control.cancelled()) == (1 + added, 9, False)


@pytest.mark.parametrize("name", sorted(COUNTS_STARTED))
def test_control_is_never_reset_and_counts_structures(make, name):
    rng = np.random.default_rng(61)
    cells = [random_structure(rng, n) for n in (5, 1, 7, 3)]
    calc = make(name)
    control = tv.ComputeControl()
    control.reset(99)
    calc.compute(*make_batch(cells), control=control)
    calc.compute(*make_batch(cells[:3]), control=control)
    assert (control.completed(), control.total(), control.cancelled()) == (7, 99, False)
    control.cancel()
    with pytest.raises(tv.CancelledError, match=f"^{CANCELLED}$"):
        calc.compute(*make_batch(cells), control=control)
    assert control.completed() == 7 and control.cancelled()


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("threads", [0, 1, 2])
@pytest.mark.parametrize("count", [1, 3])
def test_control_cancelled_before_the_call(make, rng, name, threads, count):
    batch = make_batch([structure(rng, n) for n in (8, 5, 10)[:count]])
    calc = make(name, threads)
    control = tv.ComputeControl()
    control.reset(7)
    control.cancel()
    if name in RESETS:
        # The reset clears the cancel: the call runs and counts every structure.
        out = calc.compute(*batch, control=control)
        assert out.tobytes() == calc.compute(*batch).tobytes()
        assert control.completed() == count and not control.cancelled()
        assert control.total() == count
    else:
        with pytest.raises(tv.CancelledError, match=f"^{CANCELLED}$"):
            calc.compute(*batch, control=control)
        assert control.completed() == 0 and control.cancelled() and control.total() == 7


@pytest.mark.parametrize("name", sorted(COUNTS_STARTED))
@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("bad", [0, 2])
def test_search_failure_in_any_structure_stops_the_call_before_it_starts(make, rng, name,
                                                                         threads, bad):
    # An atom a billion cells away needs too many periodic images. No structure
    # is started, so nothing is counted, and the error comes before the MLIP-4
    # species test of an unknown atom in another structure.
    cells = [structure(rng, n) for n in (6, 4, 5)]
    numbers, positions, cell = cells[bad]
    positions = positions.copy()
    positions[0, 0] += 1e10
    cells[bad] = (numbers, positions, cell)
    if name == "mlip4":
        unknown = 1 - bad // 2
        cells[unknown] = (np.full_like(cells[unknown][0], 6),) + cells[unknown][1:]
    control = tv.ComputeControl()
    with pytest.raises(ValueError, match="^neighbor search needs too many periodic images$"):
        make(name, threads).compute(*make_batch(cells), control=control)
    assert control.completed() == 0 and not control.cancelled()


# --- cancellation from a second thread ---------------------------------------

# The batches a cancel meets: (structures, atoms in each, cell edge in A, or
# None for edges of 4 to 6 A). The dense cells give each row hundreds of
# neighbours, so the work left once the call has counted its first structure
# or reset the control is 0.8 s or more on 8 threads here (ACSF and C00PS-MLFF,
# in the wider cells: 3 s or more), and 3 to 8 times that on two threads or
# one. Rows are allocated before the work starts, so each row gets more work
# rather than the batch more rows. The moment tensors count a structure as it
# starts: enough of them that the last one starts long after the first.
CANCEL_BATCH = {name: (400, 32, 2.6) for name in ("soap", "soap_inner", "soap_outer", "soapturbo")}
CANCEL_BATCH.update(acsf=(400, 24, None), c00ps=(400, 24, None), nep=(1200, 24, 2.6),
                    **{name: (2000, 24, 2.6) for name in COUNTS_STARTED})


def cancel_structures(name, seed):
    count, atoms, edge = CANCEL_BATCH[name]
    rng = np.random.default_rng(seed)
    return [random_structure(rng, atoms, edges=edge) for _ in range(count)]


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("threads", [0, 1, 2])
def test_cancel_a_batch_from_another_thread(make, name, threads):
    structures = cancel_structures(name, 12)
    count, batch = len(structures), make_batch(structures)
    calc = make(name, threads, slow=True)
    if name in NO_COUNT:
        # Nothing to watch: the call leaves the control alone. It is cancelled
        # after as long as an uncancelled run of its first fortieth took, some
        # 3% of its length, on a quick machine as on a slow one.
        first = make_batch(structures[:count // 40])
        delay = shortest_run(lambda: calc.compute(*first), repeats=1)
    control = tv.ComputeControl()
    thread, box = start_thread(lambda: calc.compute(*batch, control=control))
    if name in NO_COUNT:
        time.sleep(delay)
    else:
        wait_for(lambda: control.completed() != 0, thread)
    control.cancel()
    thread.join(120)
    assert not thread.is_alive()
    assert "result" not in box and isinstance(box.get("error"), tv.CancelledError), box
    assert str(box["error"]) == CANCELLED
    assert control.cancelled()
    if name in NO_COUNT:
        assert control.completed() == 0 and control.total() == 0
    else:
        # The first structure is counted long before the last one starts.
        assert 0 < control.completed() < count
        assert control.total() == (count if name in RESETS else 0)


# A lone structure of 8000 atoms at some 4 atoms per A^3: with the slow options
# each atom has hundreds to thousands of neighbours, and the structure runs for
# 0.6 s or more on 4 threads here (the SOAPs and SOAPTurbo: 3 s or more on 4 to
# 8 threads; ACSF and C00PS-MLFF: far longer), and 3 to 5 times that on one.
LONE_ATOMS, LONE_DENSITY = 8000, 4.2


@pytest.mark.parametrize("name", sorted(RESETS))
def test_one_cancel_inside_one_structure_is_seen(make, name):
    rng = np.random.default_rng(13)
    edge = (LONE_ATOMS / LONE_DENSITY) ** (1.0 / 3.0)
    batch = make_batch([random_structure(rng, LONE_ATOMS, edges=edge, skew=0.8)])
    calc = make(name, slow=True)
    control = tv.ComputeControl()
    thread, box = start_thread(lambda: calc.compute(*batch, control=control))
    # The call resets the control (total 1) before it computes; a cancel that
    # came before the reset would be cleared by it.
    wait_for(lambda: control.total() == 1, thread)
    control.cancel()
    thread.join(120)
    assert isinstance(box.get("error"), tv.CancelledError), box
    assert str(box["error"]) == CANCELLED
    assert control.cancelled() and control.total() == 1
    assert control.completed() <= (1 if name in ("soapturbo", "c00ps") else 0)


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("threads", [1, 4])
def test_cancel_during_one_large_structure_raises(make, name, threads):
    rng = np.random.default_rng(11)
    batch = make_batch([structure(rng, LONE_ATOMS, LONE_DENSITY)])
    calc = make(name, threads, slow=True)
    control = tv.ComputeControl()
    thread, box = start_thread(lambda: calc.compute(*batch, control=control))
    # Cancel until the call ends: the resetting calculators clear a cancel that
    # comes before their reset, so one lone cancel could be lost.
    while thread.is_alive():
        control.cancel()
        thread.join(0.002)
    thread.join(120)
    assert not thread.is_alive()
    assert "result" not in box
    assert isinstance(box["error"], tv.CancelledError)
    assert str(box["error"]) == CANCELLED
    if name in RESETS:
        assert control.completed() <= (1 if name in ("soapturbo", "c00ps") else 0)


@pytest.mark.parametrize("name", sorted(RESETS))
def test_a_cancel_is_not_lost_to_the_reset_of_a_second_call(make, name):
    # Another thread cancels the control of a running call and at once starts a
    # short call on it: the short call's reset clears the cancel for itself
    # alone, so the running call still raises and the short one computes.
    rng = np.random.default_rng(14)
    long_batch = make_batch(cancel_structures(name, 14))
    short_batch = make_batch([random_structure(rng, 4)])
    calc, second = make(name, slow=True), make(name)
    control = tv.ComputeControl()
    assert_cancel_survives_the_second_call(
        lambda: calc.compute(*long_batch, control=control),
        lambda: second.compute(*short_batch, control=control),
        second.compute(*short_batch), control)


# The cell edge, A, in which two atoms have from some 200,000 (the pair loops
# of ACSF and C00PS-MLFF) to millions of neighbours within the slow options'
# cutoff, and the copies of the cell along each axis in the structure: one
# atom's loops run for a tenth of a second to minutes, and the supercell (the
# same neighbours for every atom, the same scratch) for 12 s or more here.
# SOAP's costly neighbours (some 300,000 here) need most memory. One thread
# keeps the scratch of a single atom's neighbours.
TINY_CELL = {"soap": (0.15, 3), "soap_inner": (0.15, 3), "soap_outer": (0.15, 3),
             "soapturbo": (0.1, 3), "acsf": (0.2, 1), "c00ps": (0.2, 1), "mtp": (0.05, 2),
             "mlip2": (0.1, 4), "mlip4": (0.1, 4), "nep": (0.1, 3)}


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("structures", [1, 2])
def test_cancel_inside_the_neighbours_of_one_atom(make, name, structures):
    batch = make_batch([tiny_supercell(*TINY_CELL[name])] * structures)
    calc = make(name, 1, slow=True)
    control = tv.ComputeControl()
    control.reset(-1)
    thread, box = start_thread(lambda: calc.compute(*batch, control=control))
    if name in RESETS:
        wait_for(lambda: control.total() != -1, thread)  # the call has begun
    # The search of the images ends 0.05 to 0.3 s into the call here: the
    # cancel lands in the atoms' loops or, for the moment tensors from options
    # and on slower machines, in the search, which polls too.
    time.sleep(0.2)
    control.cancel()
    thread.join(120)
    assert not thread.is_alive(), "the cancel was not seen inside the atom"
    assert "result" not in box and isinstance(box.get("error"), tv.CancelledError), box
    assert str(box["error"]) == CANCELLED


# --- a lone structure against a batch ------------------------------------------

@pytest.mark.parametrize("name", NAMES)
def test_lone_structure_rows_do_not_depend_on_the_thread_count(make, rng, name):
    batch = make_batch([structure(rng, 150)])
    rows = [make(name, n).compute(*batch) for n in (1, 2, 8)]
    if name in AVERAGED:
        # The average of a lone structure is summed per thread, then across
        # the threads: the last bits follow the thread count.
        for other in rows[1:]:
            np.testing.assert_allclose(other, rows[0], rtol=1e-12, atol=1e-14)
    else:
        for other in rows[1:]:
            assert other.tobytes() == rows[0].tobytes()


@pytest.mark.parametrize("name", KINDS)
def test_lone_structure_rows_equal_its_rows_inside_a_batch(make, rng, name):
    lone = structure(rng, 80)
    others = [structure(rng, 7), structure(rng, 11)]
    calc = make(name, 4)
    alone = calc.compute(*make_batch([lone]))
    batched = calc.compute(*make_batch([others[0], lone, others[1]]))
    assert batched[7:87].tobytes() == alone.tobytes()
