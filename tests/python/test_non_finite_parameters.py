"""Parameter values of the matrix, MBTR, EAD, PyXtal, SOAP and SOAPTurbo
entry points that would give non-finite (or, for sorted rows, misordered)
values from a sane batch are refused with the family's parameter message; the
finite values next to them, and the ordinary ranges, still compute finite
rows."""

import numpy as np
import pytest

import _tovarin as tv
import soap_helpers
import soapturbo_helpers
from batches import batch_dict, make_batch
from c00ps_helpers import c00ps_options

INF, NAN = float("inf"), float("nan")
WATER = ([8, 1, 1], [[0, 0, 0], [0.96, 0, 0], [-0.24, 0.93, 0]], np.eye(3) * 7.0)
ANGLES = dict(geometry=3, grid_min=-10.0, grid_max=190.0, grid_sigma=2.0)
COULOMB = "invalid Coulomb matrix parameters"
MATRIX = "invalid matrix descriptor parameters"
GRID = "invalid MBTR grid"
EAD = "invalid EAD parameters"
PYXTAL = "invalid PyXtal descriptor parameters"
SOAP = "invalid SOAP parameters"
TURBO = "SOAPTurbo species parameters must remain positive and finite"
LOG_MAX = 709.782712893384  # ln of the largest double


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


def pyxtal(**kw):
    return tv.compute_pyxtal(**batch_dict([WATER]), **kw)


def soap(**kw):
    return tv.SoapCalculator(soap_helpers.options(**kw)).compute(
        *soap_helpers.batch(soap_helpers.crystal()))


def soap_alphas(value, **kw):
    o = soap_helpers.options(**kw)
    o.alphas = [value] * len(o.alphas)
    return tv.SoapCalculator(o).compute(*soap_helpers.batch(soap_helpers.crystal()))


def turbo(structures=None, **kw):
    o = soapturbo_helpers.options(**kw)
    return soapturbo_helpers.compute(o, structures or [soapturbo_helpers.water()])


def lode(**kw):
    return tv.compute_featomic_spherical(**batch_dict([WATER]), species=[1, 8], kind=4,
                                         cutoff=3.5, max_radial=3, max_angular=3, k_cutoff=3.0,
                                         **kw)


def c00ps(**kw):
    return tv.C00PSMlffCalculator(c00ps_options(**kw)).compute(*make_batch([WATER]))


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
    # The default search cutoff is r_cut 6: pair weights reach exp(-6 scale),
    # angle weights (three sides) exp(-24 scale).
    ("scale -300, distances", lambda: mbtr(scale=-300.0), GRID),
    ("scale -300, local distances", lambda: mbtr(scale=-300.0, local=True), GRID),
    ("scale past the pair bound", lambda: mbtr(scale=-LOG_MAX / 6.0 * 1.001), GRID),
    ("scale past the angle bound", lambda: mbtr(scale=-LOG_MAX / 24.0 * 1.001, **ANGLES), GRID),
    ("scale past the angle bound, local",
     lambda: mbtr(scale=-LOG_MAX / 24.0 * 1.001, local=True, **ANGLES), GRID),
    ("scale past the bound of a cutoff from grid_max",
     lambda: mbtr(scale=-LOG_MAX / 8.0 * 1.001, r_cut=0.0, grid_max=8.0), GRID),
    ("r_cut -inf, inverse cube", lambda: mbtr(weighting=2, r_cut=-INF), GRID),
    ("r_cut -inf, smooth cutoff", lambda: mbtr(weighting=3, r_cut=-INF), GRID),
    ("170! times the moments", lambda: ead(max_degree=170), EAD),
    ("max_degree 151", lambda: ead(max_degree=151), EAD),
    ("neighbor weight 1e110, kind 2", lambda: pyxtal(kind=2, neighbor_weights=[1.0, 1e110, 1.0]),
     PYXTAL),
    ("neighbor weight 1e300, kind 3",
     lambda: pyxtal(kind=3, twojmax=2, neighbor_weights=[1.0, 1.0, 1e300]), PYXTAL),
    ("neighbor weight -1e91, other kind", lambda: pyxtal(kind=5, neighbor_weights=[-1e91, 1, 1]),
     PYXTAL),
    ("sigma 1e-300, GTO", lambda: soap(sigma=1e-300), SOAP),
    ("sigma 1e-300, tabulated basis", lambda: soap(sigma=1e-300, basis="poly"), SOAP),
    # 1 / (2 sigma^2) is finite, its 20th power is not.
    ("sigma 1e-8, l_max 20", lambda: soap(sigma=1e-8, l_max=20), SOAP),
    # 1 / (2 sigma^2) is finite at l_max 0, alpha times it is not.
    ("sigma 1e-154, alpha 20", lambda: soap_alphas(20.0, sigma=1e-154, l_max=0), SOAP),
    ("atom_sigma_r_scaling 1e300", lambda: turbo(atom_sigma_r_scaling=[1e300, 0.05]), TURBO),
    ("radial width growing past 1e6 up to the cutoff",
     lambda: turbo(atom_sigma_r_scaling=[0.05, 1e6 / 3.5 * 1.001]), TURBO),
    ("central_weight 1e300", lambda: turbo(central_weight=[1.0, 1e300]), TURBO),
    ("central_weight -1e51", lambda: turbo(central_weight=[-1e51, 1.0], basis=1), TURBO),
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
    ("scale 0", lambda: mbtr(scale=0.0)),
    ("scale -0.5", lambda: mbtr(scale=-0.5, **ANGLES)),
    ("scale just inside the pair bound", lambda: mbtr(scale=-LOG_MAX / 6.0 * 0.999)),
    ("scale just inside the pair bound, local",
     lambda: mbtr(scale=-LOG_MAX / 6.0 * 0.999, local=True)),
    ("scale just inside the angle bound", lambda: mbtr(scale=-LOG_MAX / 24.0 * 0.999, **ANGLES)),
    ("scale -300 without global terms", lambda: mbtr(geometry=7, scale=-300.0)),
    ("r_cut -1, inverse cube", lambda: mbtr(weighting=2, r_cut=-1.0)),
    ("max_degree 150", lambda: ead(max_degree=150)),
    ("max_degree 10, cutoff 10", lambda: ead(max_degree=10, cutoff=10.0)),
    ("neighbor weight 1e90, kind 2", lambda: pyxtal(kind=2, neighbor_weights=[1e90, -1e90, 1.0])),
    ("neighbor weights unread by kind 0", lambda: pyxtal(kind=0, neighbor_weights=[1e300] * 3)),
    ("neighbor weights unread by kind 1", lambda: pyxtal(kind=1, neighbor_weights=[1e300] * 3)),
    ("pyxtal l_max 12", lambda: pyxtal(l_max=12)),
    ("pyxtal l_max 12, kind 2", lambda: pyxtal(kind=2, l_max=12)),
    ("sigma 1e-7, l_max 20", lambda: soap(sigma=1e-7, l_max=20)),
    ("sigma 1e-153, alpha 20", lambda: soap_alphas(20.0, sigma=1e-153, l_max=0)),
    ("sigma 1e-100, tabulated basis", lambda: soap(sigma=1e-100, basis="poly")),
    ("soapturbo alpha_max 10", lambda: turbo(alpha_max=[10, 10], radial_enhancement=2)),
    ("soapturbo alpha_max 11, basis 1", lambda: turbo(alpha_max=[11, 11], basis=1)),
    ("radial width growing by 1e6 up to the cutoff, ten functions",
     lambda: turbo(alpha_max=[10, 10], radial_enhancement=2,
                   atom_sigma_r_scaling=[1e6 / 3.5 * 0.999] * 2)),
    ("radial width 1e6 growing by 1e6 up to the cutoff",
     lambda: turbo(alpha_max=[10, 10], atom_sigma_r=[1e6] * 2,
                   atom_sigma_r_scaling=[1e6 / 3.5 * 0.999] * 2)),
    ("central_weight 1e50", lambda: turbo(central_weight=[1e50, -1e50], basis=1)),
    ("lode radial_radius 8", lambda: lode(radial_radius=8.0)),
    ("lode radial_radius 12", lambda: lode(radial_radius=12.0)),
    ("c00ps n_radial 30, l_max 15, r_cut 8", lambda: c00ps(n_radial=30, l_max=15, r_cut=8.0)),
    ("coulomb exponent 3, Z 100",
     lambda: coulomb([([100, 100, 1], WATER[1], WATER[2])], exponent=3.0)),
    ("coulomb exponent 2, Z 100",
     lambda: coulomb([([100, 100, 1], WATER[1], WATER[2])], exponent=2.0,
                     permutation="sorted_l2")),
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


@pytest.mark.parametrize("call", [
    lambda c: mbtr(scale=-300.0, control=c),
    lambda c: mbtr(weighting=2, r_cut=-INF, control=c),
    lambda c: ead(max_degree=170, control=c),
    lambda c: pyxtal(kind=2, neighbor_weights=[1.0, 1e110, 1.0], control=c),
], ids=["mbtr scale", "mbtr r_cut", "ead", "pyxtal"])
def test_bounds_refuse_before_the_control_is_reset(call):
    control = tv.ComputeControl()
    control.reset(7)
    with pytest.raises(ValueError):
        call(control)
    assert (control.total(), control.completed(), control.cancelled()) == (7, 0, False)


@pytest.mark.parametrize("weights, message", [
    ([INF, 1e300, 1.0], "neighbor_weights must be finite"),
    ([1e300], "neighbor_weights must contain one value per atom"),
    ([1.0, 1.0, 1e300], PYXTAL),
])
def test_neighbor_weight_bound_follows_the_list_checks(weights, message):
    with pytest.raises(ValueError) as err:
        pyxtal(kind=2, neighbor_weights=weights)
    assert str(err.value) == message
    bad = batch_dict([WATER])
    bad["numbers"] = np.array([8, 0, 1], dtype=np.int32)
    with pytest.raises(ValueError, match="^atomic numbers must be positive$"):
        tv.compute_pyxtal(**bad, kind=2, neighbor_weights=weights)


def test_scale_bound_follows_the_search_cutoff():
    # A wider r_cut brings farther pairs in, so the same scale overflows.
    assert np.isfinite(mbtr(scale=-100.0)).all()
    with pytest.raises(ValueError, match=f"^{GRID}$"):
        mbtr(scale=-100.0, r_cut=7.2)
    # An unusable search cutoff keeps the neighbour search's message.
    with pytest.raises(ValueError, match="^neighbor cutoff must be finite and positive$"):
        mbtr(scale=-1.0, r_cut=INF)
