"""Cancellation of the module functions from a second thread, one table over
their entry points: a batch cancelled once a structure is counted, a cancel
inside one large structure, a cancel that another reset clears again, a cancel
inside the last structure of a batch, a cancel inside the neighbours of one
atom of a tiny cell, and a cancel followed at once by a second call on the
same control.

A case is an entry point with its parameters, `run(arrays, control)`, and
the input it runs on; a new behaviour is one more test function over the same
cases."""

import functools
import time
from dataclasses import dataclass
from typing import Callable, Union

import numpy as np
import pytest

import _tovarin as tv
from batches import dense_structure, make_batch, random_structure, tiny_supercell
from thread_helpers import (assert_cancel_survives_the_second_call, shortest_run, start_thread,
                            wait_for)

CANCELLED = "descriptor computation cancelled"
SINE, EWALD, COULOMB = 0, 1, 2
RADIAL = dict(eta=[0.1, 0.3, 0.6, 1.0, 2.0, 4.0], rs=[0.0, 1.0, 2.0, 3.0, 4.0, 5.0])
FINE_RADIAL = dict(eta=[0.1, 0.2, 0.3, 0.45, 0.6, 0.8, 1.0, 1.5, 2.0, 3.0, 4.0, 6.0],
                   rs=[0.0, 0.5, 1.0, 1.5, 2.0, 2.5, 3.0, 3.5, 4.0, 4.5, 5.0, 5.5])


@dataclass(frozen=True)
class Case:
    """An entry point with its parameters, run on `arrays()` (built once)."""
    run: Callable  # run(arrays, control) -> result
    arrays: Callable  # () -> the batch arrays
    # A batch: the test that the call has started; the fewest structures
    # counted by the time the cancel is seen.
    started: Callable = lambda control: control.completed() != 0
    fewest: int = 1
    # Seconds between the call's reset of the control and the cancel, or a
    # function that measures them (see paced). For the last structure of a
    # batch: the longest wait between the cancel and the reset that clears it,
    # None for no such reset.
    delay: Union[float, Callable, None] = 0.0


def call(function, *args, **kw):
    """run(arrays, control) of function(*arrays, *args, control=control, **kw)."""
    return lambda arrays, control: function(*arrays, *args, control=control, **kw)


def cached(build):
    return functools.lru_cache(maxsize=None)(build)


def paced(times, run, arrays):
    """A delay of `times` the uncancelled run time of run(arrays()), a cheap
    call that does the first part of a case's work, measured once (the
    shortest of three runs, so a burst of load elsewhere does not stretch it):
    the cancel then lands at the same point of the case's work however quick
    the machine."""
    @cached
    def measure():
        arguments = arrays()
        return times * shortest_run(lambda: run(arguments, None))
    return measure


def delay_of(case):
    """The case's delay in seconds, measured first when it is a function."""
    return case.delay() if callable(case.delay) else case.delay


def finish(thread, box, seconds=300):
    thread.join(timeout=seconds)
    assert not thread.is_alive(), "the call did not end after the cancel"
    return box


def cancel_when(case, started, delay=0.0, then=None, wait=60, seconds=300):
    """Runs the case in a thread on a fresh control, cancels `delay` seconds
    after started(control) holds (waiting `wait` s at most), calls
    then(thread, control) if given and waits `seconds` at most for the call to end.
    A try whose call had returned before the cancel proves nothing: the call
    runs again, three tries at most. Returns the call's box and the control."""
    arrays = case.arrays()
    for _ in range(3):
        control = tv.ComputeControl()
        thread, box = start_thread(lambda: case.run(arrays, control))
        wait_for(lambda: started(control), thread, wait)
        time.sleep(delay)
        ended = bool(box)
        control.cancel()
        if then is not None:
            then(thread, control)
        finish(thread, box, seconds)
        if not ended:
            return box, control
    pytest.fail("the call ended before the cancel in every try")


def reset_after(seconds, total):
    """A `then` for cancel_when: resets the control to `total` once the call
    has ended, or after `seconds` at most."""
    def then(thread, control):
        wait_for(lambda: False, thread, seconds)
        control.reset(total)
    return then


def cancel_after_reset(case, seconds=300):
    """Cancels the case delay_of(case) seconds after the call has reset the
    control (each case here has one structure, so the total becomes 1)."""
    return cancel_when(case, lambda control: control.total() != 0, delay_of(case),
                       seconds=seconds)


def assert_cancelled(box):
    assert "result" not in box and isinstance(box.get("error"), tv.CancelledError), box
    assert str(box["error"]) == CANCELLED


# --- a batch, cancelled once a structure is counted ----------------------------

@cached
def batch_24(count=400, seed=21):
    rng = np.random.default_rng(seed)
    return make_batch([random_structure(rng, 24) for _ in range(count)])


@cached
def hydrogen_batch():
    rng = np.random.default_rng(21)
    return make_batch([random_structure(rng, 24, species=(1,)) for _ in range(600)])


@cached
def pyxtal_batch():
    rng = np.random.default_rng(3)
    return make_batch([random_structure(rng, 40, species=(1, 8)) for _ in range(600)])


EWALD_STRUCTURES = 600


@cached
def ewald_batch():
    rng = np.random.default_rng(20261215)
    return make_batch([random_structure(rng, 96) for _ in range(EWALD_STRUCTURES)])


@cached
def matrix_batch():
    """3000 structures of 128 atoms: most of a second for their eigenspectra."""
    rng = np.random.default_rng(20261215)
    return make_batch([random_structure(rng, 128) for _ in range(3000)])


# Every batch takes the call most of a second or more after its first count
# (after its reset for the Ewald rows), so the cancel still meets it on a far
# quicker machine.
BATCHES = {
    "ead": Case(call(tv.compute_ead, max_degree=6, **RADIAL), lambda: batch_24(1200, seed=22)),
    "mbtr_angles": Case(call(tv.compute_mbtr, [1, 8], geometry=3, grid_max=180.0,
                             grid_sigma=2.0), batch_24),
    "mbtr_angle_rows": Case(call(tv.compute_mbtr, [1, 8], geometry=3, local=True,
                                 grid_max=180.0, grid_sigma=2.0), lambda: batch_24(seed=23)),
    # The moments of the bispectrum: a structure may not be counted yet.
    "pyxtal_bispectrum": Case(call(tv.compute_pyxtal, kind=1, l_max=4, cutoff=4.0),
                              pyxtal_batch, fewest=0),
    "featomic_expansion": Case(call(tv.compute_featomic_spherical, [1], cutoff=4.0,
                                    num_threads=2), hydrogen_batch),
    "featomic_lode": Case(call(tv.compute_featomic_spherical, [1], kind=4, k_cutoff=6.0,
                               num_threads=2), hydrogen_batch),
    "coulomb_matrix": Case(call(tv.compute_coulomb_matrix, 128, "eigenspectrum"), matrix_batch),
    # The Ewald rows are counted once every matrix has been built: the reset
    # marks the start of the parallel loop, and the count may stay at 0.
    "ewald": Case(call(tv.compute_matrix, 96, "none", kind=EWALD, accuracy=1e-8), ewald_batch,
                  started=lambda control: control.total() == EWALD_STRUCTURES, fewest=0),
}


@pytest.mark.parametrize("name", sorted(BATCHES))
def test_cancel_a_batch_from_another_thread(name):
    case = BATCHES[name]
    structures = len(case.arrays()[4]) - 1
    box, control = cancel_when(case, case.started)
    assert_cancelled(box)
    assert control.cancelled()
    assert case.fewest <= control.completed() < control.total() == structures


# --- one large structure, cancelled once the call has reset the control --------

@cached
def dense(n, seed):
    return make_batch([dense_structure(np.random.default_rng(seed), n)])


ROW_SUMMED_SEARCH = paced(2, call(tv.compute_mbtr, [1, 8], geometry=1, weighting=0, r_cut=10.0),
                          lambda: dense(4096, 25))

# Each structure is a second of work or more after the reset.
LARGE = {
    "ead": Case(call(tv.compute_ead, max_degree=6, **RADIAL), lambda: dense(65536, 25)),
    # The home-image search, then pairs on a fine grid.
    "mbtr_distances": Case(call(tv.compute_mbtr, [1, 8], geometry=1, grid_n=1000),
                           lambda: dense(16384, 24)),
    "mbtr_angles": Case(call(tv.compute_mbtr, [1, 8], geometry=3, grid_max=180.0,
                             grid_sigma=2.0), lambda: dense(16384, 24)),
    "mbtr_angle_rows": Case(call(tv.compute_mbtr, [1, 8], geometry=3, local=True,
                                 grid_max=180.0, grid_sigma=2.0), lambda: dense(16384, 24)),
    "mbtr_inverse_distances": Case(call(tv.compute_mbtr, [1, 8], geometry=2, grid_max=1.0,
                                        grid_sigma=0.02), lambda: dense(16384, 24)),
    "mbtr_cosines": Case(call(tv.compute_mbtr, [1, 8], geometry=4, grid_min=-1.0, grid_max=1.0,
                              grid_sigma=0.02), lambda: dense(16384, 24)),
    # About 190 neighbours per atom make the angle terms far longer than the
    # search, so a cancel at twice the time of the same search with its pairs
    # (geometry 1) meets the row being summed on the threads, on a machine of
    # any speed.
    **{f"mbtr_row_summed_{g}": Case(
        call(tv.compute_mbtr, [1, 8], geometry=g, weighting=0, r_cut=10.0, grid_max=180.0,
             grid_sigma=2.0), lambda: dense(4096, 25), delay=ROW_SUMMED_SEARCH) for g in (3, 4)},
}


@pytest.mark.parametrize("name", sorted(LARGE))
def test_cancel_inside_one_large_structure(name):
    # The cancel comes while the structure is searched or its terms are summed;
    # the call raises and counts nothing.
    box, control = cancel_after_reset(LARGE[name])
    assert_cancelled(box)
    assert (control.cancelled(), control.completed(), control.total()) == (True, 0, 1)


# --- one structure, the cancel cleared again by another reset ------------------

@cached
def one_structure(n, seed, species=(1, 8)):
    """n atoms at 0.08 per cubic A."""
    edge = (n / 0.08) ** (1 / 3)
    return make_batch([random_structure(np.random.default_rng(seed), n, species=species,
                                        cell=np.diag([edge] * 3))])


# Each is most of a second of work on one structure of hydrogen on 8
# threads, seconds on one, nearly all of it after the neighbour search:
# (atoms, function, options).
FEATOMIC = {
    "expansion": (8000, tv.compute_featomic_spherical,
                  dict(cutoff=5.0, max_radial=12, max_angular=6)),
    "lode": (2000, tv.compute_featomic_spherical,
             dict(kind=4, k_cutoff=5.0, max_radial=3, max_angular=3, cutoff=3.5)),
    "by_pair": (16000, tv.compute_featomic_spherical_by_pair,
                dict(cutoff=6.0, max_radial=20, max_angular=0)),
}

# The cancel comes at twice the time of listing the structure's neighbours
# (the same cutoff, on every thread): past the set-up of its neighbour search,
# which polls as well, on a machine of any speed.
FEATOMIC_SEARCH = {
    name: paced(2, call(tv.compute_featomic_neighbor_list, cutoff=options["cutoff"]),
                functools.partial(one_structure, n, 8, (1,)))
    for name, (n, _, options) in FEATOMIC.items()}

# Atoms per matrix: the eigenspectra are seconds of work; a plain matrix is
# as large as the memory of the test allows (the structure's matrix and the
# result row, about 0.6 GB), yet only about a tenth of a second for the
# Coulomb kinds (half a second for the sine matrix).
CLEARED_ATOMS = {"none": 6000, "eigenspectrum": 2500}

CLEARED = {
    # The atoms of the structure see the cancel.
    **{f"featomic_{name}_{threads}_threads": Case(
        call(function, [1], num_threads=threads, **options),
        functools.partial(one_structure, n, 8, (1,)), delay=FEATOMIC_SEARCH[name])
        for name, (n, function, options) in FEATOMIC.items() for threads in (1, 0)},
    # Seconds of work in one matrix; its centres and rows see the cancel.
    "ewald": Case(call(tv.compute_matrix, 1400, "none", kind=EWALD, accuracy=1e-9),
                  lambda: one_structure(1400, 8)),
    # The rows that meet the cancel are skipped on every thread.
    **{f"{name}_{p}": Case(run(p), functools.partial(one_structure, CLEARED_ATOMS[p], 3,
                                                      (1, 6, 8)))
       for name, run in (
           ("coulomb_matrix", lambda p: call(tv.compute_coulomb_matrix, CLEARED_ATOMS[p], p)),
           ("sine", lambda p: call(tv.compute_matrix, CLEARED_ATOMS[p], p, kind=SINE)),
           ("coulomb", lambda p: call(tv.compute_matrix, CLEARED_ATOMS[p], p, kind=COULOMB)))
       for p in ("none", "eigenspectrum")},
}


@pytest.mark.parametrize("name", sorted(CLEARED))
def test_cancel_inside_one_structure_is_not_forgotten(name):
    # Clearing the flag again while the structure runs cannot bring back a
    # result, and the structure is not counted.
    case = CLEARED[name]
    # The reset comes once the call has ended, or a second after the cancel:
    # far longer than the time to its next poll, even on a loaded machine.
    box, control = cancel_when(case, lambda control: control.total() == 1, delay_of(case),
                               then=reset_after(1.0, 1))
    assert_cancelled(box)
    assert control.completed() == 0


# --- the last structure of a batch, cancelled once the first is counted --------

@cached
def small_then_hydrogen(n):
    small = random_structure(np.random.default_rng(2), 3, species=(1,), cell=np.eye(3) * 6.0)
    return make_batch([small, random_structure(np.random.default_rng(8), n, species=(1,),
                                               cell=np.eye(3) * (n / 0.08) ** (1 / 3))])


@cached
def lone_atom_then_large(n, seed=9):
    rng = np.random.default_rng(seed)
    edge = (n / 0.08) ** (1 / 3)
    return make_batch([(np.array([8], np.int32), np.full((1, 3), 0.5), np.eye(3) * 10.0),
                       random_structure(rng, n, species=(1, 6, 8), cell=np.diag([edge] * 3))])


# The large structure is built and written on one thread while the lone atom
# is counted. Its eigenspectrum is seconds of work after the count; a plain
# or sorted matrix is as large as the memory of the test allows (the
# structure's matrix and two result rows of its size, about 0.6 GB, and a
# second matrix while an Ewald one is built): a few tenths of a second after
# the count, more than a second for the sine matrix, but for the Ewald kind,
# whose rows are written only once every matrix is built, no more than the
# 50 to 150 ms of writing its row.
MATRIX_ATOMS = {"none": 5000, "sorted_l2": 5000, "eigenspectrum": 1500}

# delay: None leaves the cancel alone; a number of seconds clears it again
# that long after the cancel at the latest, once the call has ended (the
# count is then reset as well).
LAST = {
    # One thread: the small structure is counted first, so the cancel comes
    # while the large one runs, seconds of work.
    **{f"featomic_{name}": Case(call(function, [1], num_threads=1, **options),
                                functools.partial(small_then_hydrogen, n), delay=1.0)
       for name, (n, function, options) in FEATOMIC.items()},
    # The cancel lands while the large structure is built or written (for the
    # Ewald kind: while its row is written, after every matrix is built).
    **{f"{name}_{p}": Case(run(p), functools.partial(lone_atom_then_large, MATRIX_ATOMS[p]),
                           delay=None)
       for name, run in (
           ("coulomb_matrix", lambda p: call(tv.compute_coulomb_matrix, MATRIX_ATOMS[p], p)),
           ("sine", lambda p: call(tv.compute_matrix, MATRIX_ATOMS[p], p, kind=SINE)),
           ("coulomb", lambda p: call(tv.compute_matrix, MATRIX_ATOMS[p], p, kind=COULOMB)),
           ("ewald", lambda p: call(tv.compute_matrix, MATRIX_ATOMS[p], p, kind=EWALD, a=1.0,
                                    r_cut=2.0, g_cut=0.25)))
       for p in ("none", "sorted_l2", "eigenspectrum")},
}


@pytest.mark.parametrize("name", sorted(LAST))
def test_cancel_inside_the_last_structure_is_not_forgotten(name):
    case = LAST[name]
    box, control = cancel_when(case, lambda control: control.completed() != 0, wait=120,
                               then=None if case.delay is None else reset_after(case.delay, 2))
    assert_cancelled(box)
    assert (control.completed(), control.total()) == ((0, 2) if case.delay is not None
                                                      else (1, 2))


# --- the neighbours of one atom in a tiny cell ---------------------------------

def tiny(run, delay=0.2, copies=1):
    """A case on `copies`**3 tiny cells of 0.1 A, two atoms each, cancelled
    `delay` s after the reset: each atom has millions of neighbours within a
    few A, and one atom's loops run for seconds to minutes."""
    return Case(run, lambda: make_batch([tiny_supercell(0.1, copies)]), delay=delay)


# The cheap loops cancel at once; the others 0.2 s after the reset (or the
# delay given), most likely inside one atom's neighbour or pair loops: the
# search of the images ends about 0.2 s into the Featomic expansions and
# PyXtal's power spectrum here, whose eight copies of the cell then give each
# atom's loops a second or more. Each call still has seconds of work left at
# ten times its delay (minutes for MBTR's), and those that cancel at once more
# than half a second of work.
TINY = {
    "pyxtal_power_spectrum": tiny(call(tv.compute_pyxtal, kind=0, cutoff=5.0), copies=2),
    "pyxtal_bispectrum": tiny(call(tv.compute_pyxtal, kind=1, cutoff=4.0, l_max=6), delay=0.05),
    "ead": tiny(call(tv.compute_ead, max_degree=2, cutoff=6.0, **FINE_RADIAL), delay=0.05),
    # Still in the home-image search, whose memory grows by about a gigabyte a
    # second: the cancel comes early.
    "mbtr_distances": tiny(call(tv.compute_mbtr, [1, 8], geometry=1), delay=0.02),
    "mbtr_distance_rows": tiny(call(tv.compute_mbtr, [1, 8], geometry=1, local=True),
                               delay=0.02),
    "mbtr_angles": tiny(call(tv.compute_mbtr, [1, 8], geometry=3, grid_max=180.0,
                             grid_sigma=2.0, weighting=0, r_cut=3.0)),
    "mbtr_angle_rows": tiny(call(tv.compute_mbtr, [1, 8], geometry=3, local=True,
                                 grid_max=180.0, grid_sigma=2.0, weighting=0, r_cut=3.0)),
    "featomic_expansion": tiny(call(tv.compute_featomic_spherical, [1, 8], cutoff=5.0),
                               copies=2),
    "featomic_power_spectrum": tiny(call(tv.compute_featomic_spherical, [1, 8], kind=3,
                                         cutoff=5.0), copies=2),
    "featomic_by_pair": tiny(call(tv.compute_featomic_spherical_by_pair, [1, 8], cutoff=4.0,
                                  max_radial=2, max_angular=1), delay=0.0),
    "featomic_sorted_distances": tiny(call(tv.compute_featomic_sorted_distances, [1, 8],
                                           cutoff=6.0, max_neighbors=16), delay=0.0),
    "featomic_neighbor_list": tiny(call(tv.compute_featomic_neighbor_list, cutoff=6.5),
                                   delay=0.0),
}


@pytest.mark.parametrize("name", sorted(TINY))
def test_cancel_inside_the_neighbours_of_one_atom(name):
    box, control = cancel_after_reset(TINY[name], seconds=120)
    assert_cancelled(box)
    assert control.completed() == 0


# --- a cancel, then at once a second call on the same control -------------------

@cached
def short_batch():
    return make_batch([random_structure(np.random.default_rng(5), 4)])


def small_structures(count, atoms, seed):
    """`count` random structures of `atoms` atoms in cells of about 5 A, drawn
    as whole arrays: a list of a million structures takes seconds to join."""
    rng = np.random.default_rng(seed)
    cells = np.eye(3) * 5.0 + rng.uniform(-0.6, 0.6, (count, 3, 3))
    fractions = rng.uniform(0.0, 1.0, (count, atoms, 3))
    return (rng.choice(np.array([1, 8], np.int32), count * atoms),
            np.einsum("sak,skc->sac", fractions, cells).reshape(-1, 3), cells,
            np.ones((count, 3), np.int32), np.arange(count + 1, dtype=np.int64) * atoms)


# Every function that resets its control, each on a batch that takes it far
# longer than the short call to compute: half a second or more after the
# reset, but for the atomic composition, whose work is little more than
# reading its batch: a tenth of a second for two million structures. (That
# batch and the neighbour list's are built per test, not kept.) The
# matrices, MBTR, EAD and PyXtal refuse a control cancelled before the call,
# so there the short call raises.
REFUSES_CANCELLED = ("matrix_", "mbtr", "ead", "pyxtal")
SECOND_CALL = {
    "coulomb_matrix": BATCHES["coulomb_matrix"],
    **{f"matrix_{name}": Case(call(tv.compute_matrix, 128, "eigenspectrum", kind=kind),
                              matrix_batch)
       for name, kind in (("sine", SINE), ("coulomb", COULOMB))},
    "matrix_ewald": BATCHES["ewald"],
    "mbtr": BATCHES["mbtr_angles"],
    "mbtr_rows": BATCHES["mbtr_angle_rows"],
    "ead": BATCHES["ead"],
    "pyxtal_power_spectrum": Case(call(tv.compute_pyxtal, kind=0), pyxtal_batch),
    "pyxtal_bispectrum": BATCHES["pyxtal_bispectrum"],
    "featomic_atomic_composition": Case(call(tv.compute_featomic_atomic_composition, [1, 8],
                                             per_system=False),
                                        lambda: small_structures(2000000, 1, 6)),
    "featomic_sorted_distances": Case(call(tv.compute_featomic_sorted_distances, [1, 8],
                                           cutoff=12.0, max_neighbors=40),
                                      lambda: batch_24(1200)),
    # Mostly the set-up of each structure's search: few pairs at 2 A.
    "featomic_neighbor_list": Case(call(tv.compute_featomic_neighbor_list, cutoff=2.0),
                                   lambda: small_structures(200000, 4, 7)),
    **{f"featomic_spherical_kind{kind}": Case(call(tv.compute_featomic_spherical, [1, 8],
                                                   kind=kind), lambda: batch_24(1200))
       for kind in (0, 2, 3)},
    "featomic_lode": Case(call(tv.compute_featomic_spherical, [1, 8], kind=4, k_cutoff=6.0),
                          lambda: batch_24(1200)),
    "featomic_by_pair": Case(call(tv.compute_featomic_spherical_by_pair, [1, 8]), batch_24),
}


@pytest.mark.parametrize("name", sorted(SECOND_CALL))
def test_a_cancel_is_not_lost_to_the_reset_of_a_second_call(name):
    # Another thread cancels the control of a running call and at once starts a
    # short call on it: the short call's reset clears the cancel for itself
    # alone, so the running call still raises and the short one computes (or
    # refuses the cancelled control without clearing it).
    case = SECOND_CALL[name]
    arrays, short = case.arrays(), short_batch()
    control = tv.ComputeControl()
    assert_cancel_survives_the_second_call(
        lambda: case.run(arrays, control), lambda: case.run(short, control),
        tv.CancelledError if name.startswith(REFUSES_CANCELLED) else case.run(short, None),
        control)
