"""SHA-256 digests of the rows of every entry point of _tovarin.

Each entry point runs in several configurations on two inputs: a seeded batch
of small cells (two or three species, 8 to 40 atoms, one triclinic) and one
larger structure (512 atoms). Every configuration runs at 1, 2 and 8 threads
(through its `num_threads` option or argument, or the OpenMP runtime for the
functions that take no thread count), and the batch runs once more split
into its structures, the per-structure results concatenated ("split").

Prints `name<TAB>digest`, sorted. A digest covers the shape, dtype and bytes
of the result (of every array of a tuple). On stderr: the configurations whose
rows differ between thread counts, or between the whole batch and its split.

    .venv/bin/python scripts/row_digests.py > digests.txt
    .venv/bin/python scripts/row_digests.py --compare digests.txt   # exit 1 on differences
"""

import argparse
import ctypes
import hashlib
import json
import os
import re
import sys
import tempfile
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import _tovarin as tv  # noqa: E402

THREADS = (1, 2, 8)

# Differences that are the layout, not a fault: local MBTR of geometry 0 writes
# each structure's histogram into the row of the structure's index, so a
# split batch puts every histogram into row 0.
KNOWN = {r"^mbtr/g0_local_": "local geometry 0 rows are indexed by structure"}
SPECIES = [8, 14, 1]  # O, Si, H
SYMBOLS = {8: "O", 14: "Si", 1: "H"}

# n_atoms_max of the matrices: the largest structure of the whole input, also
# when the batch is split.
N_ATOMS_MAX = [0]

_gomp = ctypes.CDLL("libgomp.so.1")


def set_omp_threads(n):
    """Team size of the next parallel regions started from this thread."""
    _gomp.omp_set_num_threads(int(n))


# --- inputs ------------------------------------------------------------------

def jittered(rng, dims, cell, species, jitter=0.08):
    """Atoms on a dims grid of the cell, moved by a fraction of a grid step."""
    grid = np.array([(i, j, k) for i in range(dims[0]) for j in range(dims[1])
                     for k in range(dims[2])], float)
    frac = (grid + 0.5 + rng.uniform(-jitter * 4, jitter * 4, grid.shape)) / np.asarray(dims, float)
    numbers = rng.choice(species, len(grid)).astype(np.int32)
    return numbers, frac @ cell, cell


def small_cells():
    rng = np.random.default_rng(20)
    step = 2.25
    out = []
    out.append(jittered(rng, (2, 2, 2), np.eye(3) * 2 * step, [8, 14]))
    out.append(jittered(rng, (2, 2, 4), np.diag([2 * step, 2.1 * step, 4 * step]), [8, 14]))
    tric = np.array([[2 * step, 0.0, 0.0], [0.9, 3 * step, 0.0], [-0.7, 1.1, 4 * step]])
    out.append(jittered(rng, (2, 3, 4), tric, SPECIES))
    out.append(jittered(rng, (2, 4, 5), np.diag([2 * step, 4 * step, 5 * step]), SPECIES))
    return out


def large_structure():
    rng = np.random.default_rng(21)
    return jittered(rng, (8, 8, 8), np.eye(3) * 8 * 2.3, SPECIES)


def as_batch(structures):
    numbers = np.concatenate([s[0] for s in structures]).astype(np.int32)
    positions = np.concatenate([s[1] for s in structures]).astype(np.float64)
    cells = np.array([s[2] for s in structures], dtype=np.float64).reshape(-1, 3, 3)
    pbc = np.ones((len(structures), 3), dtype=np.int32)
    offsets = np.zeros(len(structures) + 1, dtype=np.int64)
    offsets[1:] = np.cumsum([len(s[0]) for s in structures])
    return numbers, positions, cells, pbc, offsets


# --- digests -----------------------------------------------------------------

def digest(result):
    h = hashlib.sha256()
    parts = result if isinstance(result, tuple) else (result,)
    for part in parts:
        a = np.ascontiguousarray(np.asarray(part))
        h.update(f"{a.shape}|{a.dtype.str}|".encode())
        h.update(a.tobytes())
    return h.hexdigest()


def is_offsets(a):
    return (a.ndim == 1 and a.dtype == np.int64 and len(a) >= 1 and a[0] == 0
            and bool(np.all(np.diff(a) >= 0)))


def merge(results, atom_offsets=None, index_columns=None):
    """Per-structure results as one: rows stacked, offset arrays rebased, and
    the atom-index columns of `index_columns` ({tuple element: columns})
    moved by each structure's first atom."""
    if not isinstance(results[0], tuple):
        return np.concatenate([np.asarray(r) for r in results], axis=0)
    out = []
    for k in range(len(results[0])):
        parts = [np.array(r[k]) for r in results]
        if index_columns and k in index_columns:
            for part, first in zip(parts, atom_offsets):
                part[:, list(index_columns[k])] += first
        if all(is_offsets(p) for p in parts):
            merged, base = [np.zeros(1, np.int64)], 0
            for p in parts:
                merged.append(p[1:] + base)
                base += int(p[-1])
            out.append(np.concatenate(merged))
        else:
            out.append(np.concatenate(parts, axis=0))
    return tuple(out)


# --- model files -------------------------------------------------------------

def write_mlip2(path, species_count, funcs, basis_size, min_dist, max_dist):
    """An MLIP-2 potential: per radial function the rank-0 moment and the
    squared norms of the rank-1 and rank-2 moments."""
    basic, times, mapping = [], [], []
    for mu in range(funcs):
        start = len(basic)
        basic += [(mu, 0, 0, 0), (mu, 1, 0, 0), (mu, 0, 1, 0), (mu, 0, 0, 1),
                  (mu, 2, 0, 0), (mu, 0, 2, 0), (mu, 0, 0, 2),
                  (mu, 1, 1, 0), (mu, 1, 0, 1), (mu, 0, 1, 1)]
        mapping.append(start)
    count = len(basic)
    for mu in range(funcs):
        s = 10 * mu
        vec, mat = count, count + 1
        count += 2
        times += [(s + q, s + q, 1, vec) for q in (1, 2, 3)]
        times += [(s + q, s + q, 1, mat) for q in (4, 5, 6)]
        times += [(s + q, s + q, 2, mat) for q in (7, 8, 9)]
        mapping += [vec, mat]
    lines = ["MTP", "version = 1.1.0", "potential_name = digests",
             f"species_count = {species_count}", "potential_tag = ",
             "radial_basis_type = RBChebyshev", f"\tmin_dist = {min_dist!r}",
             f"\tmax_dist = {max_dist!r}", f"\tradial_basis_size = {basis_size}",
             f"\tradial_funcs_count = {funcs}", "\tradial_coeffs"]
    for i in range(species_count):
        for j in range(species_count):
            lines.append(f"\t\t{i}-{j}")
            for mu in range(funcs):
                row = [0.1 * (1 + i + 2 * j) + 0.05 * mu - 0.03 * k + 0.02 * k * k
                       for k in range(basis_size)]
                lines.append("\t\t\t{" + ", ".join(repr(v) for v in row) + "}")
    lines.append(f"alpha_moments_count = {count}")
    lines.append(f"alpha_index_basic_count = {len(basic)}")
    lines.append("alpha_index_basic = {" + ", ".join(
        "{" + ", ".join(map(str, r)) + "}" for r in basic) + "}")
    lines.append(f"alpha_index_times_count = {len(times)}")
    lines.append("alpha_index_times = {" + ", ".join(
        "{" + ", ".join(map(str, r)) + "}" for r in times) + "}")
    lines.append(f"alpha_scalar_moments = {len(mapping)}")
    lines.append("alpha_moment_mapping = {" + ", ".join(map(str, mapping)) + "}")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def write_mlip4(path, species, funcs, basis_size, min_dist, max_dist, is_orth):
    """An MLIP-4 document: leaves of ranks 0..3, contracted pairs, a ring and a chain."""
    basis = [[mu, r] for mu in range(funcs) for r in range(4)]
    for a in range(funcs):
        for b in range(a, funcs):
            basis += [[a, b, r, r, r, r] for r in (1, 2, 3)]
    basis.append([0, 0, funcs - 1, 2, 1, 1, 1, 2, 1, 1, 1, 2])
    basis.append([0, funcs - 1, 0, 1, 1, 0, 1, 2, 1, 0, 1, 1])
    S = len(species)
    params = []
    for i in range(S):
        for j in range(S):
            for mu in range(funcs):
                params += [0.1 * (1 + i + 2 * j) + 0.05 * mu - 0.03 * k + 0.02 * k * k
                           for k in range(basis_size)]
    params += [0.0] * (S + len(basis))
    doc = {"pair_descriptor_pot": {
        "species_order": list(species), "params": params,
        "radial_basis": ["RadialBasisChebyshev",
                         {"basis_size": basis_size, "mindist": min_dist, "maxdist": max_dist}]},
        "mtp_basis": {"is_orth": is_orth, "basis_functions": basis}}
    with open(path, "w") as f:
        json.dump(doc, f)


def write_nep(path, version, species, seed):
    """A NEP model with radial and angular descriptors and the four- and
    five-body terms; random coefficients."""
    rng = np.random.default_rng(seed)
    n_rad, n_ang, b_rad, b_ang, hidden = 4, 3, 6, 5, 5
    types = len(species)
    features = (n_ang + 1) * (4 + 2) + n_rad + 1
    layer = hidden * (features + 2)
    network = {3: layer, 4: layer * types, 5: (layer + 1) * types}[version] + 1
    count = (network + (n_rad + 1) * (b_rad + 1) * types * types
             + (n_ang + 1) * (b_ang + 1) * types * types)
    values = list(rng.uniform(-1, 1, count)) + list(rng.uniform(0.5, 2.0, features))
    lines = [f"nep{version} {types} " + " ".join(SYMBOLS[z] for z in species),
             "cutoff 5.0 4.0 100 100", f"n_max {n_rad} {n_ang}", f"basis_size {b_rad} {b_ang}",
             "l_max 4 2 1", f"ANN {hidden} 0"]
    for i in range(0, len(values), 6):
        lines.append(" ".join(repr(float(v)) for v in values[i:i + 6]))
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


# --- entry points ------------------------------------------------------------
# Each entry: (name, call(arrays, threads), how the thread count is given, the
# columns of batch atom indices). "omp": the function takes no count, the
# OpenMP runtime's is set before the call.

def soap_options(basis, **fields):
    o = tv.SoapOptions()
    o.species = list(SPECIES)
    o.species_weights = [1.0, 0.8, 1.3]
    o.n_max, o.l_max, o.r_cut, o.sigma = 4, 4, 4.5, 0.6
    if basis == "gto":
        o.radial_basis = 0
        radii = [o.r_cut * (k + 1) / o.n_max for k in range(o.n_max)]
        o.alphas = [1.0 / (2.0 * r * r) for _ in range(o.l_max + 1) for r in radii]
        betas = []
        for l in range(o.l_max + 1):
            m = np.eye(o.n_max) + 0.1 * np.tri(o.n_max, o.n_max, -1) * (1.0 + 0.05 * l)
            betas += m.ravel().tolist()
        o.betas = betas
    else:
        o.radial_basis = 1
        grid_n = 24
        h = o.r_cut / grid_n
        grid = [(g + 0.5) * h for g in range(grid_n)]
        o.radial_grid, o.radial_weights = grid, [h] * grid_n
        o.radial_values = [(r ** k) * (o.r_cut - r) ** 2 / o.r_cut ** (k + 2)
                           for k in range(o.n_max) for r in grid]
    o.inner_average = False
    for k, v in fields.items():
        setattr(o, k, v)
    return o


def soapturbo_options(compression, **fields):
    o = tv.SoapTurboOptions()
    o.species = list(SPECIES)
    o.alpha_max = [4, 3, 3]
    o.l_max = 4
    o.rcut_hard, o.rcut_soft, o.nf = 4.5, 4.0, 4.0
    o.atom_sigma_r = [0.4, 0.45, 0.35]
    o.atom_sigma_r_scaling = [0.05, 0.0, 0.02]
    o.atom_sigma_t = [0.45, 0.4, 0.35]
    o.atom_sigma_t_scaling = [0.03, 0.0, 0.01]
    o.amplitude_scaling = [1.0, 1.0, 1.0]
    o.central_weight = [1.0, 1.0, 1.0]
    o.compression = compression
    for k, v in fields.items():
        setattr(o, k, v)
    return o


def acsf_options(threads):
    o = tv.AcsfOptions()
    o.species = list(SPECIES)
    o.r_cut = 5.0
    g2 = [(0.01, 0.0), (0.1, 1.5), (0.5, 2.5), (1.0, 3.0)]
    g3 = [0.5, 1.5]
    g4 = [(0.005, 1.0, 1.0), (0.01, 2.0, -1.0), (0.05, 4.0, 1.0)]
    g5 = [(0.005, 1.0, -1.0), (0.02, 2.0, 1.0)]
    o.g2_params = [v for p in g2 for v in p]
    o.g3_params = list(g3)
    o.g4_params = [v for p in g4 for v in p]
    o.g5_params = [v for p in g5 for v in p]
    o.n_g2, o.n_g3, o.n_g4, o.n_g5 = len(g2), len(g3), len(g4), len(g5)
    o.num_threads = threads
    return o


def c00ps_options(threads, **fields):
    o = tv.C00PSMlffOptions()
    o.species = list(SPECIES)
    o.r_cut, o.n_radial, o.l_max = 4.5, 5, 3
    for k, v in fields.items():
        setattr(o, k, v)
    o.num_threads = threads
    return o


def mtp_options(threads, path=""):
    o = tv.MtpOptions()
    o.species = list(SPECIES)
    o.num_threads = threads
    if path:
        o.potential_path = path
    else:
        o.min_dist, o.max_dist = 1.0, 4.5
        o.radial_basis_size, o.radial_funcs_count, o.max_rank = 4, 2, 3
    return o


def with_options(make, cls):
    """A calculator per thread count, built once."""
    cache = {}

    def call(arrays, threads):
        if threads not in cache:
            cache[threads] = cls(make(threads))
        return cache[threads].compute(*arrays)
    return call


def entries(tmp):
    out = []

    def add(name, call, how, index_columns=None):
        out.append((name, call, how, index_columns))

    # SOAP: the thread count is the compute argument.
    soap_cases = {
        "gto": soap_options("gto"),
        "poly": soap_options("poly"),
        "gto_weighting_pow": soap_options("gto", weighting_has_function=True, weighting_function=1,
                                          weighting_r0=2.5, weighting_m=2.0, weighting_c=1.5),
        "gto_weighting_pow_w0": soap_options("gto", weighting_has_function=True,
                                             weighting_function=2, weighting_r0=1.2,
                                             weighting_m=3.0, weighting_c=2.0,
                                             weighting_d=0.4, weighting_has_w0=True,
                                             weighting_w0=0.3),
        "gto_weighting_exp": soap_options("gto", weighting_has_function=True,
                                          weighting_function=3, weighting_r0=0.8,
                                          weighting_c=0.7, weighting_d=0.2),
        "poly_weighting_pow": soap_options("poly", weighting_has_function=True,
                                           weighting_function=1, weighting_r0=3.0,
                                           weighting_m=1.0),
    }
    for c in range(4):
        soap_cases[f"gto_compression{c}"] = soap_options("gto", compression=c)
        soap_cases[f"poly_compression{c}"] = soap_options("poly", compression=c)
    for name, o in soap_cases.items():
        calc = tv.SoapCalculator(o)
        add(f"soap/{name}", lambda a, t, calc=calc: calc.compute(*a, num_threads=t), "arg")
    for basis in ("gto", "poly"):
        calc = tv.SoapCalculator(soap_options(basis))
        add(f"soap/{basis}_inner_average",
            lambda a, t, calc=calc: calc.compute(*a, num_threads=t, inner_average=True), "arg")
        add(f"soap/{basis}_outer_average",
            lambda a, t, calc=calc: calc.compute(*a, num_threads=t, inner_average=False,
                                                 outer_average=True), "arg")
    calc = tv.SoapCalculator(soap_options("gto", compression=2))
    add("soap/gto_compression2_inner_average",
        lambda a, t, calc=calc: calc.compute(*a, num_threads=t, inner_average=True), "arg")

    # SOAPTurbo
    for label, comp, extra in (("none", "", {}), ("trivial", "trivial", {}),
                               ("recipe_1_2", "1_2", dict(alpha_max=[3, 3, 3])),
                               ("recipe_2_2", "2_2", dict(alpha_max=[3, 3, 3])),
                               ("central_si_enh1", "", dict(central_species=[14],
                                                             radial_enhancement=1)),
                               ("basis1", "", dict(basis=1))):
        def make(t, comp=comp, extra=extra):
            o = soapturbo_options(comp, **extra)
            o.num_threads = t
            return o
        add(f"soapturbo/{label}", with_options(make, tv.SoapTurboCalculator), "options")

    add("acsf/g1_g5", with_options(acsf_options, tv.AcsfCalculator), "options")

    for label, fields in (("default", {}),
                          ("cutoff1_normalized", dict(cutoff_function=1, normalize_radial=True,
                                                      normalize_angular=True)),
                          ("super_vector", dict(super_vector=True, angular_weight=0.5,
                                                radial_weight=2.0)),
                          ("radial_only_self", dict(include_angular=False,
                                                    exclude_self_interaction=False))):
        add(f"c00ps/{label}",
            with_options(lambda t, f=fields: c00ps_options(t, **f), tv.C00PSMlffCalculator),
            "options")

    # Moment tensors: native, an MLIP-2 file, MLIP-4 documents.
    mlip2 = os.path.join(tmp, "digests.mtp")
    write_mlip2(mlip2, len(SPECIES), funcs=2, basis_size=5, min_dist=1.0, max_dist=4.5)
    add("mtp/native", with_options(lambda t: mtp_options(t), tv.MtpCalculator), "options")
    add("mtp/mlip2", with_options(lambda t: mtp_options(t, mlip2), tv.MtpCalculator), "options")
    for orth in (False, True):
        path = os.path.join(tmp, f"digests{int(orth)}.json")
        write_mlip4(path, SPECIES, funcs=2, basis_size=5, min_dist=1.0, max_dist=4.5,
                    is_orth=orth)
        add(f"mtp/mlip4{'_orth' if orth else ''}",
            with_options(lambda t, p=path: mtp_options(t, p), tv.MtpCalculator), "options")

    for version in (3, 4, 5):
        path = os.path.join(tmp, f"nep{version}.txt")
        write_nep(path, version, SPECIES, seed=version)

        def make(t, path=path):
            o = tv.NepOptions()
            o.model_path, o.num_threads = path, t
            return o
        add(f"nep/nep{version}", with_options(make, tv.NepCalculator), "options")

    # Matrices: n_atoms_max is the largest structure of the input, so that the
    # split batch has the columns of the whole one.
    def nmax(a):
        return N_ATOMS_MAX[0]
    for perm in ("none", "sorted_l2", "eigenspectrum"):
        add(f"coulomb_matrix/{perm}",
            lambda a, t, p=perm: tv.compute_coulomb_matrix(*a, nmax(a), p), "omp")
        for kind in (0, 1, 2):
            add(f"matrix/kind{kind}/{perm}",
                lambda a, t, p=perm, k=kind: tv.compute_matrix(*a, nmax(a), p, kind=k), "omp")
    add("matrix/kind1_explicit",
        lambda a, t: tv.compute_matrix(*a, nmax(a), "none", kind=1, accuracy=1e-6, w=0.7,
                                       r_cut=6.0, g_cut=2.5, a=0.6), "omp")

    # MBTR: every geometry, local and global, the weightings and normalisations.
    angles = dict(grid_min=-10.0, grid_max=190.0, grid_sigma=4.0, grid_n=24)
    cosines = dict(grid_min=-1.2, grid_max=1.2, grid_sigma=0.08, grid_n=24)
    grids = {0: dict(grid_min=0.0, grid_max=60.0, grid_sigma=1.0, grid_n=30),
             1: dict(grid_max=6.0, grid_n=30), 2: dict(grid_max=1.5, grid_sigma=0.05, grid_n=30),
             3: angles, 4: cosines, 7: dict(grid_n=10)}
    mbtr = []
    for g in (0, 1, 2, 3, 4, 7):
        for local in (False, True):
            mbtr.append(dict(geometry=g, local=local, weighting=1, scale=1.2))
            if g in (1, 2, 3, 4):
                for w in (0, 2, 3, 5):
                    mbtr.append(dict(geometry=g, local=local, weighting=w, r_cut=4.0,
                                     sharpness=1.5))
                for n in (1, 2, 3, 6):
                    mbtr.append(dict(geometry=g, local=local, weighting=1, scale=1.2,
                                     normalization=n))
    mbtr.append(dict(geometry=1, weighting=1))  # the default reach (13.8 A)
    mbtr.append(dict(geometry=1, local=True, weighting=1, normalize_gaussians=False))
    for case in mbtr:
        kw = dict(grids[case["geometry"]], **case)
        label = "g{geometry}_{l}_w{weighting}_n{n}".format(
            l="local" if case.get("local") else "global", n=case.get("normalization", 0), **case)
        if "scale" not in case and case.get("weighting") == 1:
            label += "_defaultscale"
        if case.get("normalize_gaussians") is False:
            label += "_rawgauss"
        add(f"mbtr/{label}", lambda a, t, kw=kw: tv.compute_mbtr(*a, SPECIES, **kw), "omp")

    for degree in (0, 2, 3):
        add(f"ead/degree{degree}",
            lambda a, t, d=degree: tv.compute_ead(*a, max_degree=d, cutoff=4.5,
                                                  eta=[0.05, 0.4, 2.0], rs=[0.0, 1.5, 3.0]),
            "omp")

    for label, kw in (("kind0", dict(kind=0)),
                      ("kind0_weighted", dict(kind=0, n_max=4, l_max=4, cutoff=3.0, alpha=1.3,
                                              weight_on=True)),
                      ("kind1", dict(kind=1)),
                      ("kind2", dict(kind=2, weight_scale=0.7, normalize_u=True, rmin0=0.4)),
                      ("kind3", dict(kind=3, twojmax=4, diagonal=3)),
                      ("kind3_diag0", dict(kind=3, twojmax=3, diagonal=0, rfac0=0.99363))):
        add(f"pyxtal/{label}", lambda a, t, kw=kw: tv.compute_pyxtal(*a, **kw), "omp")

    # Featomic
    add("featomic/composition",
        lambda a, t: tv.compute_featomic_atomic_composition(*a, SPECIES), "omp")
    add("featomic/composition_per_atom",
        lambda a, t: tv.compute_featomic_atomic_composition(*a, SPECIES, per_system=False), "omp")
    for sep in (True, False):
        add(f"featomic/sorted_distances{'' if sep else '_mixed'}",
            lambda a, t, s=sep: tv.compute_featomic_sorted_distances(
                *a, SPECIES, 4.0, 6, separate_neighbor_types=s, num_threads=t), "arg")
    for full, self_pairs in ((True, False), (False, False), (True, True)):
        add(f"featomic/neighbor_list_full{int(full)}_self{int(self_pairs)}",
            lambda a, t, f=full, s=self_pairs: tv.compute_featomic_neighbor_list(
                *a, 3.5, full_neighbor_list=f, self_pairs=s), "omp", {0: (0, 1)})
    small = dict(cutoff=4.0, max_radial=4, max_angular=3)
    for kind in (0, 2, 3):
        add(f"featomic/spherical_kind{kind}",
            lambda a, t, k=kind: tv.compute_featomic_spherical(*a, SPECIES, kind=k,
                                                               num_threads=t, **small), "arg")
    add("featomic/spherical_kind0_radius",
        lambda a, t: tv.compute_featomic_spherical(*a, SPECIES, kind=0, radial_radius=5.0,
                                                   num_threads=t, **small), "arg")
    for exponent in (1, 3):
        add(f"featomic/lode_exponent{exponent}",
            lambda a, t, e=exponent: tv.compute_featomic_spherical(
                *a, SPECIES, kind=4, exponent=e, k_cutoff=1.5, density_width=0.8,
                num_threads=t, cutoff=3.5, max_radial=3, max_angular=2), "arg")
    add("featomic/by_pair",
        lambda a, t: tv.compute_featomic_spherical_by_pair(*a, SPECIES, num_threads=t,
                                                           **dict(small, max_angular=2)), "arg",
        {2: (0, 1)})
    return out


def neighbor_graph_results(structures, threads):
    """build_neighbor_graph takes one structure: one result per structure."""
    out = []
    for n, p, c in structures:
        set_omp_threads(threads)
        out.append(tv.build_neighbor_graph(n, p, c, np.ones(3, np.int32), 4.0))
    return out


def run(select, log):
    small, large = small_cells(), large_structure()
    inputs = {"batch": (as_batch(small), small), "large": (as_batch([large]), [large])}
    digests = {}
    default_threads = os.cpu_count() or 1
    with tempfile.TemporaryDirectory() as tmp:
        for name, call, how, index_columns in entries(tmp):
            if select and not re.search(select, name):
                continue
            start = time.perf_counter()
            for label, (arrays, structures) in inputs.items():
                N_ATOMS_MAX[0] = max(len(s[0]) for s in structures)
                for t in THREADS:
                    set_omp_threads(t if how == "omp" else default_threads)
                    digests[f"{name}/{label}/t{t}"] = digest(call(arrays, t))
                    if label == "batch":
                        parts = []
                        for s in structures:
                            set_omp_threads(t if how == "omp" else default_threads)
                            parts.append(call(as_batch([s]), t))
                        digests[f"{name}/{label}/split/t{t}"] = digest(
                            merge(parts, arrays[4][:-1], index_columns))
            log(f"{name}: {time.perf_counter() - start:.2f} s")
        if not select or re.search(select, "neighbor_graph"):
            for label, structures in (("batch", small), ("large", [large])):
                for t in THREADS:
                    digests[f"neighbor_graph/{label}/split/t{t}"] = digest(
                        merge(neighbor_graph_results(structures, t)))
    set_omp_threads(default_threads)
    return digests


def consistency(digests):
    """Configurations whose digests differ across thread counts or splitting."""
    groups = {}
    for key, d in digests.items():
        base = re.sub(r"/t\d+$", "", key)
        groups.setdefault(base, {})[key] = d
    threads_differ, split_differs = [], []
    for base, members in sorted(groups.items()):
        if len(set(members.values())) > 1:
            threads_differ.append(base)
    for key in sorted(digests):
        m = re.match(r"(.*)/batch/t(\d+)$", key)
        if m:
            split = f"{m.group(1)}/batch/split/t{m.group(2)}"
            if split in digests and digests[split] != digests[key]:
                split_differs.append(key)
    return threads_differ, split_differs


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--compare", metavar="FILE",
                        help="compare with a saved output; print the names that differ")
    parser.add_argument("--only", metavar="REGEX", help="entry points whose name matches")
    parser.add_argument("--quiet", action="store_true", help="no timings on stderr")
    args = parser.parse_args()

    def log(text):
        if not args.quiet:
            print(text, file=sys.stderr, flush=True)

    start = time.perf_counter()
    digests = run(args.only, log)
    log(f"module: {tv.__file__}; {len(digests)} digests in {time.perf_counter() - start:.1f} s")
    threads_differ, split_differs = consistency(digests)
    def known(name):
        return next((why for pattern, why in KNOWN.items() if re.search(pattern, name)), None)
    for base in threads_differ:
        why = known(base)
        print(f"thread counts differ: {base}" + (f" (known: {why})" if why else ""),
              file=sys.stderr)
    for key in split_differs:
        why = known(key)
        print(f"whole batch and split differ: {key}" + (f" (known: {why})" if why else ""),
              file=sys.stderr)

    if args.compare:
        saved = {}
        with open(args.compare) as f:
            for line in f:
                if line.strip():
                    name, d = line.rstrip("\n").split("\t")
                    saved[name] = d
        if args.only:
            saved = {k: v for k, v in saved.items()
                     if re.search(args.only, re.sub(r"/(batch|large)/.*$", "", k))}
        differ = sorted(k for k in set(saved) | set(digests) if saved.get(k) != digests.get(k))
        for name in differ:
            what = "missing" if name not in digests else "new" if name not in saved else "differs"
            print(f"{name}\t{what}")
        print(f"{len(differ)} of {len(set(saved) | set(digests))} digests differ", file=sys.stderr)
        sys.exit(1 if differ else 0)
    for name in sorted(digests):
        print(f"{name}\t{digests[name]}")


if __name__ == "__main__":
    main()
