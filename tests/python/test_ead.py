import math

import numpy as np
import pytest

import _tovarin as tv
from batches import image_neighbours, make_batch, random_structure, rotation
from thread_helpers import outputs_per_thread_count

BOX = np.eye(3) * 20.0
ETA = [0.0, 0.3, 1.1]
RS = [0.5, 2.0]


def compute(structures, control=None, **kwargs):
    kwargs.setdefault("eta", ETA)
    kwargs.setdefault("rs", RS)
    return tv.compute_ead(*make_batch(structures), control=control, **kwargs)


def small_structures(rng, count=2, atoms=5):
    return [random_structure(rng, atoms, species=(1, 6, 8),
                             cell=np.diag([4.2, 4.6, 5.0]) + rng.uniform(-0.4, 0.4, (3, 3)))
            for _ in range(count)]


def fc(d, rc):
    return (math.cos(d * math.pi / rc) + 1.0) * 0.5


def reference(structures, max_degree=3, cutoff=6.0, eta=ETA, rs=RS):
    """Rows of compute_ead from the definition: moments summed over the neighbours."""
    moments = [(lx, ly, L - lx - ly) for L in range(max_degree + 1) for lx in range(L + 1)
               for ly in range(L - lx + 1)]
    rows = []
    for numbers, positions, cell in structures:
        for row in image_neighbours(np.asarray(positions, float), np.asarray(cell, float), cutoff):
            u = np.zeros((len(moments), len(eta), len(rs)))
            for j, _, v in row:
                d = float(np.linalg.norm(v))
                if d >= cutoff:
                    continue
                radial = np.exp(-np.outer(eta, (d - np.asarray(rs)) ** 2)) * numbers[j] * fc(d, cutoff)
                for m, (lx, ly, lz) in enumerate(moments):
                    a = v[0] ** lx * v[1] ** ly * v[2] ** lz / math.sqrt(
                        math.factorial(lx) * math.factorial(ly) * math.factorial(lz))
                    u[m] += a * radial
            out = np.zeros((max_degree + 1, len(eta), len(rs)))
            for k in range(max_degree + 1):
                upto = [m for m, l in enumerate(moments) if sum(l) <= k]
                out[k] = math.factorial(k) * (u[upto] ** 2).sum(axis=0) / cutoff ** (2 * k)
            rows.append(out.reshape(-1))
    return np.array(rows).reshape(-1, (max_degree + 1) * len(eta) * len(rs))


# --- signature ------------------------------------------------------------

def test_registered_right_after_mbtr():
    names = [n for n in vars(tv) if not n.startswith("__")]
    assert names.index("compute_ead") == names.index("compute_mbtr") + 1
    assert names.index("build_neighbor_graph") < names.index("compute_mbtr")
    assert names.index("compute_ead") < names.index("SoapCalculator")


def test_signature_and_required_lists():
    doc = tv.compute_ead.__doc__
    assert ("max_degree: typing.SupportsInt | typing.SupportsIndex = 3, cutoff: typing.SupportsFloat"
            " | typing.SupportsIndex = 6.0, eta: collections.abc.Sequence[typing.SupportsFloat | "
            "typing.SupportsIndex], rs: collections.abc.Sequence[typing.SupportsFloat | "
            "typing.SupportsIndex], control: _tovarin.ComputeControl = None) -> numpy.ndarray") in doc
    arrays = make_batch([([1], [[0, 0, 0]], BOX)])
    with pytest.raises(TypeError):
        tv.compute_ead(*arrays)
    with pytest.raises(TypeError):
        tv.compute_ead(*arrays, eta=[1.0])
    with pytest.raises(TypeError):
        tv.compute_ead(*arrays, [1.0], [1.0])
    by_keyword = tv.compute_ead(*arrays, eta=[1.0], rs=[0.0, 1.0])
    assert by_keyword.shape == (1, 2 * 4)
    assert np.array_equal(by_keyword, tv.compute_ead(*arrays, 3, 6.0, [1.0], [0.0, 1.0]))


def test_column_order():
    rng = np.random.default_rng(1)
    structures = small_structures(rng)
    out = compute(structures, max_degree=2)
    assert out.shape == (10, 3 * len(ETA) * len(RS)) and out.flags.c_contiguous
    for e in range(len(ETA)):
        for r in range(len(RS)):
            alone = compute(structures, max_degree=2, eta=[ETA[e]], rs=[RS[r]])
            np.testing.assert_array_equal(out[:, [(k * len(ETA) + e) * len(RS) + r for k in range(3)]],
                                          alone)


# --- closed forms ---------------------------------------------------------

def test_degree_zero_of_a_dimer():
    d, rc = 1.7, 4.0
    s = [([6, 8], [[5, 5, 5], [5, 5 + d, 5]], BOX)]
    out = compute(s, max_degree=0, cutoff=rc)
    g = np.exp(-np.outer(ETA, (d - np.array(RS)) ** 2)) * fc(d, rc)
    np.testing.assert_allclose(out, [((8 * g) ** 2).ravel(), ((6 * g) ** 2).ravel()], rtol=1e-14)


def test_degree_one_includes_degree_zero():
    d, rc = 1.7, 4.0
    s = [([6, 8], [[5, 5, 5], [5, 5 + d, 5]], BOX)]
    out = compute(s, max_degree=1, cutoff=rc, eta=[0.4], rs=[1.0])
    g = 8 * math.exp(-0.4 * (d - 1.0) ** 2) * fc(d, rc)
    # Atom 0 sees the oxygen along +y: moments 1 and the y moment d.
    np.testing.assert_allclose(out[0], [g * g, (g * g + (d * g) ** 2) / rc ** 2], rtol=1e-14)


def test_self_images_count_with_their_own_element():
    # Six images at distance 3 of an atom alone in a cube of edge 3; the
    # first moments cancel.
    s = [([8], [[0.2, 0.3, 0.4]], np.eye(3) * 3.0)]
    out = compute(s, max_degree=1, cutoff=3.5, eta=[0.0], rs=[0.0])
    g = 6 * 8 * fc(3.0, 3.5)
    np.testing.assert_allclose(out[0], [g * g, g * g / 3.5 ** 2], rtol=1e-13)


def test_neighbour_at_the_cutoff_contributes_nothing():
    s = [([1, 1], [[0, 0, 0], [3.0, 0, 0]], BOX)]
    assert not compute(s, cutoff=3.0).any()
    assert compute(s, cutoff=3.01).any()


def test_zero_eta_weighs_every_centre_alike():
    rng = np.random.default_rng(2)
    out = compute(small_structures(rng), eta=[0.0], rs=[-3.0, 0.0, 9.0]).reshape(10, 4, 3)
    assert np.array_equal(out[:, :, 0], out[:, :, 1]) and np.array_equal(out[:, :, 0], out[:, :, 2])


def test_each_degree_adds_the_pair_sum_of_its_moments():
    # sum over moments of degree L of u^2 = (1 / L!) sum_ij w_i w_j (r_i . r_j)^L
    rng = np.random.default_rng(3)
    structures = small_structures(rng, 1, 6)
    rc, L = 3.3, 4
    out = compute(structures, max_degree=L, cutoff=rc, eta=[0.5], rs=[1.0])
    numbers, positions, cell = structures[0]
    for t, row in enumerate(image_neighbours(positions, cell, rc)):
        used = [(numbers[j], v) for j, _, v in row if np.linalg.norm(v) < rc]
        w = np.array([z * math.exp(-0.5 * (np.linalg.norm(v) - 1.0) ** 2) * fc(np.linalg.norm(v), rc)
                      for z, v in used])
        vs = np.array([v for _, v in used])
        previous = 0.0
        for k in range(L + 1):
            level = float(w @ (vs @ vs.T) ** k @ w) / math.factorial(k)
            cumulative = previous + level
            assert out[t, k] == pytest.approx(math.factorial(k) * cumulative / rc ** (2 * k), rel=1e-11)
            previous = cumulative


@pytest.mark.parametrize("max_degree, cutoff", [(0, 3.0), (2, 3.4), (5, 2.9)])
def test_matches_the_definition(max_degree, cutoff):
    rng = np.random.default_rng(4)
    structures = small_structures(rng)
    np.testing.assert_allclose(compute(structures, max_degree=max_degree, cutoff=cutoff),
                               reference(structures, max_degree, cutoff), rtol=1e-11, atol=1e-14)


# --- order of evaluation --------------------------------------------------
# Three atoms far from their images, with coordinates whose differences are
# exact: each atom has two neighbours, whose sum does not depend on their
# order, so the rows can be rebuilt bit for bit in the formulas' own order.

TRIMER = ([1, 6, 8], [[5.0, 5.0, 5.0], [6.25, 5.0, 5.0], [5.5, 5.75, 5.5]], np.eye(3) * 16.0)


def exact_trimer_rows(max_degree, rc, eta, rs):
    moments = [(lx, ly, k - lx - ly, k) for k in range(max_degree + 1) for lx in range(k + 1)
               for ly in range(k - lx + 1)]
    power = lambda a, n: a * a if n == 2 else math.pow(a, float(n))
    size = lambda m, e, r: (m * len(eta) + e) * len(rs) + r
    z, positions, _ = TRIMER
    rows = []
    for t in range(3):
        u = [0.0] * (len(moments) * len(eta) * len(rs))
        for j in (a for a in range(3) if a != t):
            x, y, w = (positions[j][k] - positions[t][k] for k in range(3))
            d = math.sqrt(max((x * x + y * y) + w * w, 0.0))
            fcut = (math.cos(d * math.pi / rc) + 1.0) * 0.5
            for m, (lx, ly, lz, _) in enumerate(moments):
                a = ((power(y, ly) * power(x, lx)) * power(w, lz)) / math.sqrt(
                    (math.gamma(ly + 1.0) * math.gamma(lx + 1.0)) * math.gamma(lz + 1.0))
                for e, eta_e in enumerate(eta):
                    for r, rs_r in enumerate(rs):
                        s = d - rs_r
                        u[size(m, e, r)] = ((math.exp((-eta_e * s) * s) * a) * float(z[j])) * fcut + \
                            u[size(m, e, r)]
        row = []
        for k in range(max_degree + 1):
            for e in range(len(eta)):
                for r in range(len(rs)):
                    total = 0.0
                    for m, moment in enumerate(moments):
                        if moment[3] <= k:
                            total = total + u[size(m, e, r)] * u[size(m, e, r)]
                    row.append((math.gamma(k + 1.0) * total) / math.pow(rc, float(2 * k)))
        rows.append(row)
    return np.array(rows)


@pytest.mark.parametrize("max_degree", [0, 1, 2, 4])
def test_rows_follow_the_order_of_evaluation(max_degree):
    eta, rs = [0.0, 0.7], [0.5, 1.25, 3.0]
    out = compute([TRIMER], max_degree=max_degree, cutoff=2.5, eta=eta, rs=rs)
    np.testing.assert_array_equal(out, exact_trimer_rows(max_degree, 2.5, eta, rs))


# --- high degrees against exact rows (mpmath) -----------------------------
# cutoff^(2k) and k! times the sums of squared moments leave the double range
# long before the columns do (cutoff 12 from k = 143, 60 from k = 87).

def cluster(rc, n=5, seed=1):
    """An atom with n - 1 neighbours between 0.3 and 0.97 cutoff, far from every image."""
    rng = np.random.default_rng(seed)
    points = [np.zeros(3)]
    while len(points) < n:
        p = rng.uniform(-rc, rc, 3)
        if 0.3 * rc < np.linalg.norm(p) < 0.97 * rc:
            points.append(p)
    return [6] + [8] * (n - 1), np.array(points) + 5 * rc, np.eye(3) * 10 * rc


def exact_rows(structure, max_degree, cutoff, eta, rs):
    """k! / rc^(2k) sum_(L <= k) (1 / L!) sum_ij w_i w_j (r_i . r_j)^L at 40 digits (inf beyond
    the double range)."""
    import mpmath as mp
    numbers, positions, cell = structure
    rows = []
    with mp.workdps(40):
        rc = mp.mpf(cutoff)
        for row in image_neighbours(np.asarray(positions, float), np.asarray(cell, float), cutoff):
            used = [(numbers[j], [mp.mpf(float(x)) for x in v]) for j, _, v in row
                    if np.linalg.norm(v) < cutoff]
            dots = [[mp.fsum(a * b for a, b in zip(u, v)) for _, v in used] for _, u in used]
            d = [mp.sqrt(dots[i][i]) for i in range(len(used))]
            out = np.zeros((max_degree + 1, len(eta), len(rs)))
            for e, eta_e in enumerate(eta):
                for r, rs_r in enumerate(rs):
                    w = [z * (mp.cos(mp.pi * di / rc) + 1) / 2 * mp.exp(-eta_e * (di - rs_r) ** 2)
                         for (z, _), di in zip(used, d)]
                    total = mp.mpf(0)
                    for k in range(max_degree + 1):
                        total += mp.fsum(w[i] * w[j] * dots[i][j] ** k for i in range(len(w))
                                         for j in range(len(w))) / mp.factorial(k)
                        out[k, e, r] = float(mp.factorial(k) * total / rc ** (2 * k))
            rows.append(out.reshape(-1))
    return np.array(rows)


def assert_entries_close(out, exact, rtol):
    """Every finite exact entry within rtol of itself, every other +inf in both."""
    finite = np.isfinite(exact)
    assert np.array_equal(np.isposinf(out), ~finite)
    np.testing.assert_allclose(out[finite], exact[finite], rtol=rtol, atol=0)


# (max_degree, cutoff): the plain cutoff^(2k) overflows at 12 and 60 A, its
# k! sum at 6 A; cutoffs 0.5 and 0.3 give columns beyond the double range.
@pytest.mark.parametrize("max_degree, cutoff", [(150, 12.0), (100, 60.0), (150, 6.0), (120, 1.0),
                                                (150, 0.5), (150, 0.3)])
def test_high_degrees_match_the_exact_rows(max_degree, cutoff):
    structure = cluster(cutoff)
    eta, rs = [0.0, 0.5 / cutoff ** 2], [0.0, cutoff / 2]
    out = compute([structure], max_degree=max_degree, cutoff=cutoff, eta=eta, rs=rs)
    assert not np.isnan(out).any()
    assert_entries_close(out, exact_rows(structure, max_degree, cutoff, eta, rs), 1e-11)


@pytest.mark.parametrize("side", [1 - 1e-12, 1 + 1e-12])
def test_columns_are_exact_on_both_sides_of_the_power_overflow(side):
    # cutoff^300 overflows from this cutoff on, and the last column switches.
    max_degree = 150
    cutoff = np.finfo(float).max ** (1 / (2 * max_degree)) * side
    structure = cluster(cutoff, n=4, seed=2)
    out = compute([structure], max_degree=max_degree, cutoff=cutoff, eta=[0.0], rs=[0.0])
    assert_entries_close(out, exact_rows(structure, max_degree, cutoff, [0.0], [0.0]), 1e-11)


# --- invariances ----------------------------------------------------------

def test_rotation_translation_permutation_supercell_and_cell_choice(rng):
    structures = small_structures(rng, 2, 6)
    base = compute(structures, cutoff=3.5)
    q = rotation(rng)
    moved = [(z, p @ q.T + rng.uniform(-3, 3, 3), c @ q.T) for z, p, c in structures]
    np.testing.assert_allclose(compute(moved, cutoff=3.5), base, rtol=1e-9, atol=1e-11)
    order = [rng.permutation(6) for _ in structures]
    permuted = [(z[o], p[o], c) for (z, p, c), o in zip(structures, order)]
    back = np.argsort(np.concatenate([o + 6 * k for k, o in enumerate(order)]))
    np.testing.assert_allclose(compute(permuted, cutoff=3.5)[back], base, rtol=1e-9, atol=1e-11)
    m = np.array([[1, 0, 1], [0, 1, 0], [-1, 1, 0]])
    other = [(z, p + np.array([0, 2, -1]) @ c, m @ c) for z, p, c in structures]
    np.testing.assert_allclose(compute(other, cutoff=3.5), base, rtol=1e-9, atol=1e-11)
    z, p, c = structures[0]
    big = (np.tile(z, 2), np.vstack([p, p + c[1]]), np.vstack([c[0], 2 * c[1], c[2]]))
    np.testing.assert_allclose(compute([big], cutoff=3.5), np.vstack([base[:6], base[:6]]),
                               rtol=1e-9, atol=1e-11)


def test_batch_equals_structures_one_at_a_time_with_empty_structures(rng):
    structures = small_structures(rng, 3)
    structures.insert(1, ([], np.zeros((0, 3)), BOX))
    control = tv.ComputeControl()
    whole = compute(structures, control=control)
    assert (control.completed(), control.total(), control.cancelled()) == (4, 4, False)
    alone = np.vstack([compute([s]) for s in structures])
    assert np.array_equal(whole, alone)


THREADS_SCRIPT = """
import sys, numpy as np, _tovarin as tv
from batches import make_batch, random_structure
rng = np.random.default_rng(5)
out = [tv.compute_ead(*make_batch(s), max_degree=3, cutoff=4.0, eta=[0.2, 1.0], rs=[0.0, 1.5, 3.0])
       for s in ([random_structure(rng, 12) for _ in range(4)], [random_structure(rng, 30)])]
sys.stdout.write(np.concatenate([o.ravel() for o in out]).tobytes().hex())
"""


def test_thread_count_does_not_change_bits():
    runs = outputs_per_thread_count(THREADS_SCRIPT)
    assert runs[0] and runs[0] == runs[1] == runs[2]


LARGE_THREADS_SCRIPT = """
import hashlib, numpy as np, _tovarin as tv
from batches import dense_structure, make_batch, random_structure
rng = np.random.default_rng(10)
# Alone, the structure is searched and its atoms computed on every thread;
# next to a small one, on one thread.
large, small = dense_structure(rng, 2000), random_structure(rng, 6)
radial = dict(max_degree=3, cutoff=5.0, eta=[0.2, 1.0], rs=[0.0, 1.5, 3.0])
alone = tv.compute_ead(*make_batch([large]), **radial)
together = tv.compute_ead(*make_batch([large, small]), **radial)
print(hashlib.sha256(alone.tobytes()).hexdigest(), np.array_equal(alone, together[:len(alone)]))
"""


def test_one_large_structure_alone_and_in_a_batch_on_every_thread_count():
    runs = outputs_per_thread_count(LARGE_THREADS_SCRIPT, counts=(1, 3, 8))
    assert runs[0].endswith(" True\n")
    assert all(run == runs[0] for run in runs[1:])


EMPTY_THREADS_SCRIPT = """
import numpy as np, _tovarin as tv
from batches import make_batch, random_structure
rng = np.random.default_rng(6)
empty = ([], np.zeros((0, 3)), np.eye(3) * 9.0)
arrays = make_batch([empty, random_structure(rng, 9, species=(1, 6, 8)), empty, empty,
                     random_structure(rng, 1), random_structure(rng, 14), empty])
for degree, cutoff in ((0, 3.0), (2, 4.0), (5, 3.1)):
    control = tv.ComputeControl()
    out = tv.compute_ead(*arrays, max_degree=degree, cutoff=cutoff, eta=[0.3, 1.0], rs=[0.0, 2.0],
                         control=control)
    print(out.shape, control.completed(), control.total(), out.tobytes().hex())
"""


def test_rows_and_progress_with_empty_structures_do_not_depend_on_the_thread_count():
    runs = outputs_per_thread_count(EMPTY_THREADS_SCRIPT, counts=(1, 2, 5, 8))
    assert runs[0].count(" 7 7 ") == 3
    assert all(run == runs[0] for run in runs[1:])


# --- errors ---------------------------------------------------------------

INVALID = "invalid EAD parameters"


@pytest.mark.parametrize("changes, message", [
    (dict(pbc=0, max_degree=-1), "only fully periodic structures are supported"),
    (dict(numbers=0, cutoff=float("nan")), "atomic numbers must be positive"),
    (dict(max_degree=-1), INVALID),
    (dict(cutoff=0.0), INVALID),
    (dict(cutoff=-2.0), INVALID),
    (dict(cutoff=float("nan")), INVALID),
    (dict(eta=[]), INVALID),
    (dict(rs=[]), INVALID),
    (dict(cutoff=float("inf")), "neighbor cutoff must be finite and positive"),
])
def test_messages_in_order(changes, message):
    numbers, positions, cells, pbc, offsets = make_batch([([1, 8], [[0, 0, 0], [1, 0, 0]], BOX)])
    if "pbc" in changes:
        pbc = pbc * changes.pop("pbc")
    if "numbers" in changes:
        numbers = numbers * changes.pop("numbers")
    # Parameter errors come before the test of an already cancelled control.
    control = tv.ComputeControl()
    before_the_control = message != "neighbor cutoff must be finite and positive"
    if before_the_control:
        control.cancel()
    kwargs = dict(dict(eta=ETA, rs=RS), **changes)
    with pytest.raises(ValueError) as err:
        tv.compute_ead(numbers, positions, cells, pbc, offsets, control=control, **kwargs)
    assert str(err.value) == message
    assert control.cancelled() == before_the_control


def test_negative_column_count_is_refused_before_the_batch():
    numbers, positions, cells, pbc, offsets = make_batch([([1], [[0, 0, 0]], BOX)])
    for degree in (-2, -(2 ** 31)):
        with pytest.raises(ValueError, match="negative"):
            tv.compute_ead(numbers, positions, cells, pbc * 0, offsets, degree, eta=[1.0], rs=[1.0])


@pytest.mark.parametrize("max_degree, n_eta, n_rs, message", [
    (2 ** 31 - 1, 1, 1, "EAD moment count does not fit in 64 bits"),
    (2 ** 20, 8, 8, "EAD moment scratch does not fit in 64 bits"),
    (2 ** 31 - 1, 2 ** 16, 2 ** 16, "EAD feature count does not fit in 64 bits"),
])
def test_sizes_past_64_bits_are_refused_before_any_array(max_degree, n_eta, n_rs, message):
    numbers, positions, cells, pbc, offsets = make_batch([([1], [[0, 0, 0]], BOX)])
    with pytest.raises(OverflowError) as err:
        tv.compute_ead(numbers, positions, cells, pbc * 0, offsets, max_degree,
                       eta=[1.0] * n_eta, rs=[1.0] * n_rs)
    assert str(err.value) == message


# --- control --------------------------------------------------------------

def test_cancel_before_the_call():
    control = tv.ComputeControl()
    control.cancel()
    empty = (np.zeros(0, np.int32), np.zeros((0, 3)), np.zeros((0, 3, 3)), np.zeros((0, 3), np.int32),
             np.zeros(1, np.int64))
    with pytest.raises(tv.CancelledError, match="^descriptor computation cancelled$"):
        tv.compute_ead(*empty, eta=[1.0], rs=[1.0], control=control)
    control.reset(5)
    assert compute([([1], [[0, 0, 0]], BOX)], control=control).shape == (1, 4 * 6)
    assert (control.completed(), control.total()) == (1, 1)


