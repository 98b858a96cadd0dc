"""Result shapes that NumPy refuses are refused before the array is made, with
NumPy's own errors, so that no stride or byte count is formed in a signed
product that overflows."""

import numpy as np
import pytest

import _tovarin as tv
from batches import batch_dict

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
