"""Result shapes that NumPy refuses are refused before the array is made, with
NumPy's own errors, so that no stride or byte count is formed in a signed
product that overflows; and every row an entry point returns is written or
zeroed, whatever memory its array was given."""

import numpy as np
import pytest

import _tovarin as tv
import soapturbo_helpers
from batches import batch_dict, random_structure
from hostile_helpers import AVERAGED, KINDS, make_calculator

TOO_BIG = (r"^array is too big; `arr.size \* arr.dtype.itemsize` is larger than the maximum "
           r"possible size\.$")
NEGATIVE = "^negative dimensions are not allowed$"
WATER = [([8, 1, 1], [[0, 0, 0], [0.96, 0, 0], [-0.24, 0.93, 0]], np.eye(3) * 7.0)]
MANY_SPECIES = list(range(1, 1025))  # 1024^2 (1025) / 2 angle blocks, about 2^29
RADIAL = [0.5] * 2 ** 15             # 2^30 (eta, rs) pairs with the same list twice


def coulomb(batch, n, permutation):
    return tv.compute_coulomb_matrix(**batch, n_atoms_max=n, permutation=permutation)


def matrix(batch, n, permutation):
    return tv.compute_matrix(**batch, n_atoms_max=n, permutation=permutation)


@pytest.mark.parametrize("call, message", [
    # One row of (2^31 - 1)^2 values: the element count fits in 64 bits, the bytes do not.
    (lambda: coulomb(batch_dict(WATER), 2 ** 31 - 1, "none"), TOO_BIG),
    (lambda: matrix(batch_dict(WATER), 2 ** 31 - 1, "none"), TOO_BIG),
    (lambda: matrix(batch_dict(WATER), 2 ** 31 - 1, "sorted_l2"), TOO_BIG),
    # No rows at all: the bytes of one row are still past 64 bits.
    (lambda: matrix(batch_dict([]), 2 ** 61, "eigenspectrum"), TOO_BIG),
    (lambda: tv.compute_mbtr(**batch_dict([]), species=MANY_SPECIES, geometry=3,
                             grid_n=2 ** 31 - 1), TOO_BIG),
    (lambda: tv.compute_mbtr(**batch_dict([]), species=MANY_SPECIES, geometry=3,
                             grid_n=-2 ** 31), NEGATIVE),
    (lambda: tv.compute_ead(**batch_dict([]), max_degree=-2 ** 31, eta=RADIAL, rs=RADIAL),
     NEGATIVE),
])
def test_shapes_past_64_bit_bytes_are_refused_before_the_array(call, message):
    with pytest.raises(ValueError, match=message):
        call()


def test_largest_shape_that_fits_is_still_made():
    # 2^60 - 1 columns times 8 bytes fit; a batch without structures allocates nothing.
    rows = matrix(batch_dict([]), 2 ** 60 - 1, "eigenspectrum")
    assert rows.shape == (0, 2 ** 60 - 1) and rows.dtype == np.float64
    with pytest.raises(ValueError, match=TOO_BIG):
        matrix(batch_dict([]), 2 ** 60, "eigenspectrum")


# --- every returned row is written ---------------------------------------------
#
# The result arrays are made uninitialised, so an entry point that skips a row
# hands back whatever the allocator had there. Arrays of the result's size,
# filled with junk and freed just before the call, give that memory back.

JUNK = (2.5e-300, float("nan"), -7.0)
SPECIES = [1, 8]
EMPTY = (np.zeros(0, np.int32), np.zeros((0, 3)), np.eye(3) * 5.0)


def calculator_entry(kind):
    def call(folder, batch):
        return make_calculator(kind, folder).compute(**batch)
    return call


def soapturbo_central_oxygen(folder, batch):
    # Hydrogen atoms are not centres: their rows are cleared, not computed.
    o = soapturbo_helpers.options(central_species=[8])
    return tv.SoapTurboCalculator(o).compute(**batch)


def function_entry(function, **arguments):
    return lambda folder, batch: function(**batch, **arguments)


# name -> (call(folder, batch), what the first array has a row for)
ENTRY_POINTS = {
    **{kind: (calculator_entry(kind), "atom") for kind in KINDS},
    **{kind: (calculator_entry(kind), "structure") for kind in AVERAGED},
    "soapturbo_central": (soapturbo_central_oxygen, "atom"),
    "coulomb_matrix": (function_entry(tv.compute_coulomb_matrix, n_atoms_max=6,
                                      permutation="sorted_l2"), "structure"),
    # The Ewald splitting parameter is given: the one derived from the atom
    # count leaves no cutoffs for a structure without atoms.
    **{f"matrix_{name}_{permutation}": (function_entry(
        tv.compute_matrix, n_atoms_max=6, permutation=permutation, kind=kind,
        a=1.0 if name == "ewald" else 0.0), "structure")
       for kind, name in ((0, "sine"), (1, "ewald"), (2, "coulomb"))
       for permutation in ("none", "eigenspectrum")},
    **{f"mbtr_{geometry}_{'local' if local else 'global'}": (function_entry(
        tv.compute_mbtr, species=SPECIES, geometry=geometry, local=local, grid_n=8,
        normalization=2), "atom" if local else "structure")
       for geometry in range(5) for local in (False, True)},
    "ead": (function_entry(tv.compute_ead, eta=[0.5, 1.0], rs=[1.0]), "atom"),
    **{f"pyxtal_{kind}": (function_entry(tv.compute_pyxtal, kind=kind), "atom")
       for kind in (0, 1)},
    "featomic_composition_system": (function_entry(
        tv.compute_featomic_atomic_composition, species=SPECIES), "structure"),
    "featomic_composition_atom": (function_entry(
        tv.compute_featomic_atomic_composition, species=SPECIES, per_system=False), "atom"),
    "featomic_sorted_distances": (function_entry(
        tv.compute_featomic_sorted_distances, species=SPECIES, cutoff=3.0, max_neighbors=4),
        "atom"),
    "featomic_neighbor_list": (function_entry(
        tv.compute_featomic_neighbor_list, cutoff=3.0, self_pairs=True), "pair"),
    **{f"featomic_spherical_{kind}": (function_entry(
        tv.compute_featomic_spherical, species=SPECIES, cutoff=3.0, max_radial=3,
        max_angular=2, kind=kind), "atom") for kind in range(5)},
    "featomic_by_pair": (function_entry(
        tv.compute_featomic_spherical_by_pair, species=SPECIES, cutoff=3.0, max_radial=3,
        max_angular=2), "pair"),
}


def no_structures(n_atoms):
    """Offsets [0] with `n_atoms` atoms present: accepted whatever the atoms hold."""
    rng = np.random.default_rng(n_atoms)
    numbers, positions, _ = random_structure(rng, n_atoms)
    return dict(numbers=numbers, positions=positions, cells=np.zeros((0, 3, 3)),
                pbc=np.zeros((0, 3), np.int32), offsets=np.zeros(1, np.int64))


def call_on_junk(call, folder, batch, reference):
    """call(folder, batch) right after arrays of the sizes of `reference`'s
    arrays, each filled with each junk value, were freed."""
    results = []
    for value in JUNK:
        for array in reference:
            for _ in range(4):
                junk = np.full(max(array.nbytes // 8, 1), value)
                del junk
        out = call(folder, batch)
        results.append(out if isinstance(out, tuple) else (out,))
    return results


def first_array(out):
    return out[0] if isinstance(out, tuple) else out


LONE = batch_dict([random_structure(np.random.default_rng(2), 3)])


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    return tmp_path_factory.mktemp("rows")


# Batches with nothing to compute: each returned row must be zeros.
NOTHING_TO_COMPUTE = {
    "no_structures_three_atoms": (lambda: no_structures(3), 3, 0),
    "no_structures_one_atom": (lambda: no_structures(1), 1, 0),
    "no_structures_no_atoms": (lambda: batch_dict([]), 0, 0),
    "structures_without_atoms": (lambda: batch_dict([EMPTY, EMPTY]), 0, 2),
    "lone_structure_without_atoms": (lambda: batch_dict([EMPTY]), 0, 1),
}


@pytest.mark.parametrize("shape", sorted(NOTHING_TO_COMPUTE))
@pytest.mark.parametrize("name", sorted(ENTRY_POINTS))
def test_rows_with_nothing_to_compute_are_zeros(folder, name, shape):
    call, per = ENTRY_POINTS[name]
    make, n_atoms, n_structures = NOTHING_TO_COMPUTE[shape]
    batch = make()
    if n_structures and name == "coulomb_matrix":
        with pytest.raises(ValueError, match="^matrix descriptors do not accept empty structures$"):
            call(folder, batch)
        return
    columns = first_array(call(folder, LONE)).shape[1:]
    reference = call(folder, batch)
    reference = reference if isinstance(reference, tuple) else (reference,)
    rows = {"atom": n_atoms, "structure": n_structures, "pair": 0}[per]
    assert reference[0].shape == (rows,) + columns
    for out in call_on_junk(call, folder, batch, reference):
        assert [a.shape for a in out] == [a.shape for a in reference]
        for array in out:
            assert not array.any(), array


def with_atoms(structures):
    rng = np.random.default_rng(5)
    return [EMPTY if n == 0 else random_structure(rng, n) for n in structures]


# Batches with atoms, some of them beside structures without atoms.
WITH_ATOMS = {
    "lone_structure": [4],
    "several_structures": [3, 1, 5],
    "structures_without_atoms_between": [0, 3, 0, 1, 0],
}


@pytest.mark.parametrize("shape", sorted(WITH_ATOMS))
@pytest.mark.parametrize("name", sorted(ENTRY_POINTS))
def test_rows_do_not_depend_on_the_memory_they_are_given(folder, name, shape):
    call, _ = ENTRY_POINTS[name]
    sizes = WITH_ATOMS[shape]
    if name == "coulomb_matrix":
        sizes = [n for n in sizes if n > 0]
    batch = batch_dict(with_atoms(sizes))
    reference = call(folder, batch)
    reference = reference if isinstance(reference, tuple) else (reference,)
    for out in call_on_junk(call, folder, batch, reference):
        assert [a.tobytes() for a in out] == [a.tobytes() for a in reference]
