"""Parameter values of the matrix, MBTR and EAD functions that would give
non-finite (or, for sorted rows, misordered) values from a sane batch are
refused with the family's parameter message; the finite values next to them
still compute finite rows."""

import numpy as np
import pytest

import _tovarin as tv
from batches import batch_dict

INF, NAN = float("inf"), float("nan")
WATER = ([8, 1, 1], [[0, 0, 0], [0.96, 0, 0], [-0.24, 0.93, 0]], np.eye(3) * 7.0)
ANGLES = dict(geometry=3, grid_min=-10.0, grid_max=190.0, grid_sigma=2.0)
COULOMB = "invalid Coulomb matrix parameters"
MATRIX = "invalid matrix descriptor parameters"
GRID = "invalid MBTR grid"
EAD = "invalid EAD parameters"


def coulomb(structures=(WATER,), **kw):
    kw.setdefault("permutation", "none")
    return tv.compute_coulomb_matrix(**batch_dict(list(structures)), n_atoms_max=3, **kw)


def matrix(**kw):
    kw.setdefault("permutation", "none")
    return tv.compute_matrix(**batch_dict([WATER]), n_atoms_max=3, **kw)


def mbtr(**kw):
    return tv.compute_mbtr(**batch_dict([WATER]), species=[1, 8], **kw)


def ead(**kw):
    kw.setdefault("eta", [0.5])
    kw.setdefault("rs", [0.0, 1.0])
    return tv.compute_ead(**batch_dict([WATER]), **kw)


# 8^341 / 2 is finite, its square is not; 8^342 / 2 is not finite.
REFUSED = [
    ("coulomb exponent", lambda: coulomb(exponent=342.0), COULOMB),
    ("coulomb exponent, eigenvalues", lambda: coulomb(exponent=400.0, permutation="eigenspectrum"),
     COULOMB),
    ("coulomb exponent, sorted rows", lambda: coulomb(exponent=341.0, permutation="sorted_l2"),
     COULOMB),
    ("sine exponent", lambda: matrix(exponent=342.0, kind=0), MATRIX),
    ("coulomb kind exponent", lambda: matrix(exponent=400.0, kind=2, permutation="eigenspectrum"),
     MATRIX),
    ("coulomb kind exponent, sorted rows",
     lambda: matrix(exponent=341.0, kind=2, permutation="sorted_l2"), MATRIX),
    ("grid_min -inf", lambda: mbtr(grid_min=-INF), GRID),
    ("grid_max inf", lambda: mbtr(grid_max=INF), GRID),
    ("grid_sigma inf", lambda: mbtr(grid_sigma=INF), GRID),
    ("grid spacing past the range", lambda: mbtr(grid_min=-1e308, grid_max=1e308), GRID),
    ("grid area past the range", lambda: mbtr(grid_sigma=1e308, normalize_gaussians=False), GRID),
    ("scale nan", lambda: mbtr(scale=NAN), GRID),
    ("scale -inf", lambda: mbtr(scale=-INF), GRID),
    ("sharpness nan", lambda: mbtr(weighting=3, sharpness=NAN), GRID),
    ("sharpness inf", lambda: mbtr(weighting=3, sharpness=INF), GRID),
    ("sharpness -inf, angles", lambda: mbtr(weighting=3, sharpness=-INF, **ANGLES), GRID),
    ("sharpness negative", lambda: mbtr(weighting=3, sharpness=-2.0), GRID),
    ("r_cut nan, smooth cutoff", lambda: mbtr(weighting=3, r_cut=NAN), GRID),
    ("r_cut nan, inverse cube", lambda: mbtr(weighting=2, r_cut=NAN), GRID),
    ("cutoff^6 underflows", lambda: ead(cutoff=1e-60), EAD),
    ("cutoff^2 underflows", lambda: ead(cutoff=1e-200, max_degree=1), EAD),
    ("eta nan", lambda: ead(eta=[0.5, NAN]), EAD),
    ("rs nan", lambda: ead(rs=[NAN]), EAD),
    ("eta -inf", lambda: ead(eta=[-INF]), EAD),
    ("rs inf", lambda: ead(eta=[0.0], rs=[INF]), EAD),
    ("171! overflows", lambda: ead(max_degree=171, rs=[1.0]), EAD),
]


@pytest.mark.parametrize("call, message", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_values_giving_non_finite_rows_are_refused(call, message):
    with pytest.raises(ValueError) as err:
        call()
    assert str(err.value) == message


ACCEPTED = [
    ("coulomb exponent 341", lambda: coulomb(exponent=341.0)),
    ("coulomb exponent 170, sorted rows", lambda: coulomb(exponent=170.0, permutation="sorted_l2")),
    ("coulomb exponent -1e6", lambda: coulomb(exponent=-1e6)),
    # Hydrogen alone: 1^exponent is 1 for any finite exponent.
    ("coulomb hydrogen exponent 1e6",
     lambda: coulomb([([1, 1], [[0, 0, 0], [0.74, 0, 0]], np.eye(3) * 7.0)], exponent=1e6)),
    ("ewald ignores exponent overflow", lambda: matrix(exponent=1e6, kind=1)),
    ("grid_sigma 1e300 without normalisation",
     lambda: mbtr(grid_sigma=1e300, normalize_gaussians=False)),
    ("scale inf", lambda: mbtr(scale=INF)),
    ("sharpness 0", lambda: mbtr(weighting=3, sharpness=0.0)),
    ("scale nan, unity weights", lambda: mbtr(weighting=0, scale=NAN)),
    ("r_cut nan, exponential weights", lambda: mbtr(r_cut=NAN)),
    ("weighting parameters unread by atomic numbers",
     lambda: mbtr(geometry=0, grid_max=10.0, weighting=3, sharpness=NAN, r_cut=NAN)),
    ("cutoff 1e-200, degree 0", lambda: ead(cutoff=1e-200, max_degree=0)),
    ("degree 20", lambda: ead(max_degree=20)),
]


@pytest.mark.parametrize("call", [c[1] for c in ACCEPTED], ids=[c[0] for c in ACCEPTED])
def test_neighbouring_values_still_give_finite_rows(call):
    assert np.isfinite(call()).all()


def test_exponent_check_follows_the_batch_check_and_precedes_the_structures():
    bad = ([8, 8], [[0, 0, 0], [NAN, 0, 0]], np.eye(3) * 7.0)
    with pytest.raises(ValueError, match="^positions must be finite$"):
        coulomb([bad], exponent=400.0)
    too_many = ([8] * 4, np.eye(4, 3), np.eye(3) * 7.0)
    with pytest.raises(ValueError, match=f"^{COULOMB}$"):
        coulomb([too_many], exponent=400.0)
    with pytest.raises(ValueError, match="^structure exceeds n_atoms_max$"):
        coulomb([too_many], exponent=2.4)
    # Only the largest number of the batch decides, in whichever structure it is.
    hydrogen = ([1, 1], [[0, 0, 0], [0.74, 0, 0]], np.eye(3) * 7.0)
    assert np.isfinite(coulomb([hydrogen, hydrogen], exponent=1000.0)).all()
    with pytest.raises(ValueError, match=f"^{COULOMB}$"):
        coulomb([hydrogen, ([2], [[0, 0, 0]], np.eye(3) * 7.0)], exponent=1024.0)
