"""MLIP-4 JSON potential documents and plain-Python reference values for the
moment-tensor tests, the fuzz corpus and the benchmark."""

import json
import math

import numpy as np

from mtp_helpers import neighbors


def chebyshev(basis_size=3, mindist=0.5, maxdist=4.0):
    return ["RadialBasisChebyshev",
            {"basis_size": basis_size, "mindist": mindist, "maxdist": maxdist}]


def scalar_pair(mu, nu, rank):
    """Two moments of radial indices mu and nu and one rank, fully contracted."""
    return [mu, nu, rank, rank, rank, rank]


def invariant_basis(funcs_count):
    """Per radial function: the rank-0 moment, |rank-1|^2 and |rank-2|^2 (the
    MLIP-2 recipe of mtp_helpers.invariant_recipe, in the same column order)."""
    basis = [[mu, 0] for mu in range(funcs_count)]
    for mu in range(funcs_count):
        basis += [scalar_pair(mu, mu, 1), scalar_pair(mu, mu, 2)]
    return basis


def default_params(species_count, funcs_count, basis_size, extra):
    """Radial coefficients ((si S + sj) F + mu) K + k in the pattern of
    mtp_helpers.default_coeffs, then `extra` further entries."""
    out = []
    for i in range(species_count):
        for j in range(species_count):
            for mu in range(funcs_count):
                out += [round(0.1 * (1 + i + 2 * j) + 0.05 * mu - 0.03 * k + 0.02 * k * k, 6)
                        for k in range(basis_size)]
    return out + [0.0] * extra


def mlip4_document(species_order=(1, 8), radial_basis=None, basis_functions=None,
                   params=None, is_orth=False, hypers=None, wrap=False,
                   key="pair_descriptor_pot"):
    """An MLIP-4 document as Python objects (write it with mlip4_text)."""
    if radial_basis is None:
        radial_basis = chebyshev()
    if basis_functions is None:
        basis_functions = invariant_basis(2)
    S = len(species_order)
    K = radial_basis[1]["basis_size"]
    F = 1 + max((v for f in basis_functions for v in moment_indices(f)), default=-1)
    if params is None:
        params = default_params(S, F, K, S + len(basis_functions))
    pot = {"species_order": list(species_order), "params": list(params),
           "radial_basis": radial_basis}
    if hypers is not None:
        pot["hypers"] = hypers
    doc = {key: pot, "mtp_basis": {"is_orth": is_orth, "basis_functions": basis_functions}}
    return ["PairDescriptorPot", doc] if wrap else doc


def moment_indices(f):
    d = int(round((math.sqrt(4 * len(f) + 1) - 1) / 2))
    return f[:d]


def mlip4_text(doc, indent=None):
    return json.dumps(doc, indent=indent)


# --- reference values ------------------------------------------------------

def radial_values(radial_basis, r, si, sj):
    name, p = radial_basis
    K = p["basis_size"]
    if name == "RadialBasisChebyshev":
        lo, hi = p["mindist"], p["maxdist"]
        if r >= hi:
            return np.zeros(K)
        x = (2 * r - (lo + hi)) / (hi - lo)
        return np.array([(r - hi) ** 2 * np.polynomial.chebyshev.chebval(x, [0] * k + [1])
                         for k in range(K)])
    if name == "RadialBasisVdwDamped":
        q = p.get("params", [-0.33528, 2.86229, 1.001, 1.452])
        R = (q[2 + sj] + q[2 + si]) * q[0] + q[1]
        vals = [100 / (R ** 6 + r ** 6), 100 / (r ** 8 + R ** 8)]
        return np.array(vals[:K])
    raise ValueError(name)


def contract(f, tensors):
    """The scalar of basis function f from per-moment tensors tensors[(mu, rank)]."""
    d = len(moment_indices(f))
    M = np.array(f[d:]).reshape(d, d)
    letters = iter("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ")
    subs = [[] for _ in range(d)]
    for i in range(d):
        for j in range(i + 1, d):
            for _ in range(M[i, j]):
                c = next(letters)
                subs[i].append(c)
                subs[j].append(c)
    for i in range(d):
        assert len(subs[i]) == M[i, i], "reference handles scalars only"
    spec = ",".join("".join(s) for s in subs) + "->"
    return float(np.einsum(spec, *[tensors[(f[i], M[i, i])] for i in range(d)]))


def mlip4_reference(numbers, positions, cell, species, doc):
    """Rows of a document written by mlip4_document (scalar basis functions,
    is_orth false), from the definition: sum over neighbours of the radial
    functions times outer powers of the unit vector, then the contractions."""
    if isinstance(doc, list):
        doc = doc[1]
    pot = doc.get("PairDescriptorPot", doc.get("pair_descriptor_pot"))
    basis = sorted({tuple(f) for f in doc["mtp_basis"]["basis_functions"]},
                   key=lambda f: (len(f), f))
    rb = pot["radial_basis"]
    name, p = rb
    K = p["basis_size"]
    cutoff = p.get("cutoff", p.get("maxdist"))
    S = len(pot["species_order"])
    F = 1 + max(v for f in basis for v in moment_indices(list(f)))
    scale = pot.get("hypers", [1.0])[0]
    params = np.array(pot["params"])
    ranks = {(f[i], np.array(f[len(moment_indices(list(f))):]).reshape(
        len(moment_indices(list(f))), -1)[i, i]) for f in basis
        for i in range(len(moment_indices(list(f))))}
    rows = []
    for i in range(len(numbers)):
        si = species.index(numbers[i])
        tensors = {key: np.zeros((3,) * int(key[1])) for key in ranks}
        for j, v in neighbors(positions, cell, i, cutoff):
            d = math.sqrt(v @ v)
            if not d > 0.0:
                continue
            sj = species.index(numbers[j])
            t = radial_values(rb, d, si, sj)
            block = params[((si * S + sj) * F) * K:((si * S + sj) * F + F) * K].reshape(F, K)
            fmu = block @ t * scale
            u = v / d
            for (mu, n) in tensors:
                outer = np.array(1.0)
                for _ in range(int(n)):
                    outer = np.multiply.outer(outer, u)
                tensors[(mu, n)] = tensors[(mu, n)] + fmu[mu] * outer
        rows.append([contract(list(f), tensors) for f in basis])
    return np.array(rows).reshape(len(numbers), len(basis))
