"""Batch builders and reference formulas for the ACSF tests."""

import math

import numpy as np

import _tovarin as tv
import batches
from batches import make_batch



def acsf_options(species, r_cut=6.0, g2=(), g3=(), g4=(), g5=(), num_threads=0):
    """g2: (eta, Rs) pairs; g3: kappas; g4, g5: (eta, zeta, lambda) triples."""
    o = tv.AcsfOptions()
    o.species = list(species)
    o.r_cut = r_cut
    o.g2_params = [v for p in g2 for v in p]
    o.g3_params = list(g3)
    o.g4_params = [v for p in g4 for v in p]
    o.g5_params = [v for p in g5 for v in p]
    o.n_g2, o.n_g3, o.n_g4, o.n_g5 = len(g2), len(g3), len(g4), len(g5)
    o.num_threads = num_threads
    return o


def compute(options, structures, control=None):
    return tv.AcsfCalculator(options).compute(*make_batch(structures), control=control)


def random_structure(rng, n_atoms=16, species=(1, 8), size=7.0, skew=0.8):
    return batches.random_structure(rng, n_atoms, species, edges=size, skew=skew)


def fc(r, r_cut):
    return (math.cos((r * math.pi) / r_cut) + 1.0) * 0.5


def angular(u, zeta, lam):
    a = (u * lam + 1.0) * 0.5
    if zeta == 1.0:
        return a
    if zeta == 2.0 and a >= 0.0:
        return a * a
    return math.pow(a, zeta)


def triple_terms(vj, vk, r_cut, g4=(), g5=()):
    """G4 and G5 contributions of one pair of neighbour vectors."""
    vj, vk = np.asarray(vj, float), np.asarray(vk, float)
    r2j, r2k = float(vj @ vj), float(vk @ vk)
    rj, rk = math.sqrt(r2j), math.sqrt(r2k)
    d = vj - vk
    rjk2 = (d[1] * d[1] + d[0] * d[0]) + d[2] * d[2]
    rjk = math.sqrt(rjk2)
    fjk = fc(rjk, r_cut) if rjk <= r_cut else 0.0
    big_f = (r2k + r2j) + rjk2
    u = ((vk[1] * vj[1] + vk[0] * vj[0]) + vk[2] * vj[2]) / (rk * rj)
    u = min(1.0, max(-1.0, u))
    fcj, fck = fc(rj, r_cut), fc(rk, r_cut)
    out4 = []
    for eta, zeta, lam in g4:
        k = angular(u, zeta, lam)
        out4.append(((k + k) * math.exp(-eta * big_f)) * ((fck * fcj) * fjk) if rjk <= r_cut else 0.0)
    out5 = []
    for eta, zeta, lam in g5:
        k = angular(u, zeta, lam)
        out5.append((math.exp((r2k + r2j) * (-eta)) * (k + k)) * (fck * fcj))
    return out4, out5
