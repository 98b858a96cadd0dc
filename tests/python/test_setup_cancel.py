"""A cancel that comes while a call sets up is never lost: every entry point that
resets its control does so before anything slow, the zeroing of its result
included. The result's first pages being touched shows that set-up has begun;
a cancel issued then either stops the call or is still set when it returns.
A cancel that came before the reset would have been cleared by it."""

import numpy as np
import pytest

import _tovarin as tv
import acsf_helpers as ah
import c00ps_helpers as ch
import soap_helpers as sh
import soapturbo_helpers as th
from batches import batch_dict
from thread_helpers import start_thread, wait_for

RESULT_BYTES = 96 << 20


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096


def lone_atoms(count, species=(1, 8), size=9.0):
    """`count` one-atom cubic cells: a large result for little work."""
    cell = np.eye(3) * size
    return batch_dict([(np.array([species[i % len(species)]]), np.zeros((1, 3)), cell)
                       for i in range(count)])


def rows_for(width):
    return max(2, RESULT_BYTES // (8 * width))


def per_atom(calc):
    batch = lone_atoms(rows_for(calc.feature_count))
    return lambda control: calc.compute(**batch, control=control)


def function(compute, width, **arguments):
    batch = lone_atoms(rows_for(width))
    return lambda control: compute(**batch, **arguments, control=control)


CALLS = {
    "soap": lambda: per_atom(tv.SoapCalculator(sh.options(n_max=6, l_max=6, inner_average=False))),
    "acsf": lambda: per_atom(tv.AcsfCalculator(ah.acsf_options(
        (1, 8), r_cut=4.0, g2=[(1.0, 0.5)] * 500))),
    "c00ps": lambda: per_atom(tv.C00PSMlffCalculator(ch.c00ps_options(r_cut=3.5))),
    "soapturbo": lambda: per_atom(tv.SoapTurboCalculator(th.options(alpha_max=(6, 6), l_max=6))),
    "mbtr": lambda: function(tv.compute_mbtr, 200_000, species=[1, 8], geometry=0,
                             grid_n=100_000),
    "ead": lambda: function(tv.compute_ead, 400, eta=[1.0] * 10, rs=[1.0] * 10),
    "pyxtal": lambda: function(tv.compute_pyxtal, 858, n_max=12, l_max=10),
    "coulomb": lambda: function(tv.compute_coulomb_matrix, 1_000_000, n_atoms_max=1000,
                                permutation="none"),
    "sine": lambda: function(tv.compute_matrix, 1_000_000, n_atoms_max=1000,
                             permutation="none", kind=1),
    "featomic": lambda: function(tv.compute_featomic_sorted_distances, 20_000, species=[1, 8],
                                 cutoff=2.0, max_neighbors=10_000),
}


@pytest.mark.parametrize("name", sorted(CALLS))
def test_cancel_once_set_up_has_begun_is_not_lost(name):
    call = CALLS[name]()
    tries = 0
    for _ in range(20):
        control = tv.ComputeControl()
        base = resident_bytes()
        thread, box = start_thread(lambda: call(control))
        wait_for(lambda: resident_bytes() - base > RESULT_BYTES // 8, thread)
        if box or not thread.is_alive():  # the call ended before the cancel: try again
            thread.join()
            continue
        control.cancel()
        thread.join()
        tries += 1
        if "error" in box:
            assert isinstance(box["error"], tv.CancelledError), box["error"]
        else:
            assert control.cancelled(), "the reset cleared a cancel made during set-up"
        if tries == 3:
            break
    assert tries > 0
