"""Batches and moment-tensor potential files written for the benchmarks.

The benchmarks keep their own builders so that they run without the test
helpers; the files written here have the same text as the tests' files for
the same arguments.
"""

import json
import math

import numpy as np


def batch_dict(structures):
    """Flattens [(numbers, positions, cell), ...] into the five batch arrays, by name."""
    numbers = [np.asarray(n, dtype=np.int32).reshape(-1) for n, _, _ in structures]
    positions = [np.asarray(p, dtype=np.float64).reshape(-1, 3) for _, p, _ in structures]
    offsets = np.zeros(len(structures) + 1, dtype=np.int64)
    offsets[1:] = np.cumsum([len(n) for n in numbers])
    return dict(
        numbers=np.concatenate(numbers) if numbers else np.zeros(0, np.int32),
        positions=np.concatenate(positions) if positions else np.zeros((0, 3)),
        cells=np.array([np.asarray(c, dtype=np.float64) for _, _, c in structures]).reshape(-1, 3, 3),
        pbc=np.ones((len(structures), 3), dtype=np.int32),
        offsets=offsets,
    )


def make_batch(structures):
    """The five batch arrays in argument order: numbers, positions, cells, pbc, offsets."""
    return tuple(batch_dict(structures).values())


# --- MLIP-2 text potentials --------------------------------------------------

def default_coeffs(i, j, funcs_count, basis_size):
    """A fixed pattern of radial coefficients for the species pair (i, j)."""
    return [[round(0.1 * (1 + i + 2 * j) + 0.05 * mu - 0.03 * k + 0.02 * k * k, 6)
             for k in range(basis_size)] for mu in range(funcs_count)]


def mlip2_text(basic, times, mapping, moments_count, species_count=1,
               radial_basis_type="RBChebyshev", min_dist=0.5, max_dist=4.0,
               basis_size=3, funcs_count=2, name="test", tag=""):
    """The text of an MLIP-2 potential with the given moment recipe and the
    fixed coefficient pattern."""
    lines = ["MTP", "version = 1.1.0", f"potential_name = {name}",
             f"species_count = {species_count}", f"potential_tag = {tag}",
             f"radial_basis_type = {radial_basis_type}",
             f"\tmin_dist = {min_dist!r}", f"\tmax_dist = {max_dist!r}",
             f"\tradial_basis_size = {basis_size}", f"\tradial_funcs_count = {funcs_count}",
             "\tradial_coeffs"]
    for i in range(species_count):
        for j in range(species_count):
            lines.append(f"\t\t{i}-{j}")
            for row in default_coeffs(i, j, funcs_count, basis_size):
                lines.append("\t\t\t{" + ", ".join(repr(float(v)) for v in row) + "}")
    lines.append(f"alpha_moments_count = {moments_count}")
    lines.append(f"alpha_index_basic_count = {len(basic)}")
    lines.append("alpha_index_basic = {" + ", ".join(
        "{" + ", ".join(str(v) for v in row) + "}" for row in basic) + "}")
    lines.append(f"alpha_index_times_count = {len(times)}")
    lines.append("alpha_index_times = {" + ", ".join(
        "{" + ", ".join(str(v) for v in row) + "}" for row in times) + "}")
    lines.append(f"alpha_scalar_moments = {len(mapping)}")
    lines.append("alpha_moment_mapping = {" + ", ".join(str(v) for v in mapping) + "}")
    return "\n".join(lines) + "\n"


# --- MLIP-4 JSON potentials --------------------------------------------------

def chebyshev(basis_size=3, mindist=0.5, maxdist=4.0):
    return ["RadialBasisChebyshev",
            {"basis_size": basis_size, "mindist": mindist, "maxdist": maxdist}]


def moment_indices(f):
    """The radial indices of a basis function [mu..., d x d contraction matrix]."""
    d = int(round((math.sqrt(4 * len(f) + 1) - 1) / 2))
    return f[:d]


def mlip4_document(species_order, radial_basis, basis_functions, is_orth=False):
    """An MLIP-4 document as Python objects, radial coefficients in the fixed
    pattern followed by zeros for the species and basis-function weights."""
    S = len(species_order)
    K = radial_basis[1]["basis_size"]
    F = 1 + max((v for f in basis_functions for v in moment_indices(f)), default=-1)
    params = []
    for i in range(S):
        for j in range(S):
            params += [v for row in default_coeffs(i, j, F, K) for v in row]
    params += [0.0] * (S + len(basis_functions))
    pot = {"species_order": list(species_order), "params": params, "radial_basis": radial_basis}
    return {"pair_descriptor_pot": pot,
            "mtp_basis": {"is_orth": is_orth, "basis_functions": basis_functions}}


def mlip4_text(doc):
    return json.dumps(doc)
