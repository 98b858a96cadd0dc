"""Builders for the SOAPTurbo tests and benchmark."""

import numpy as np

import _tovarin as tv
from batches import make_batch

PER_SPECIES = {
    "atom_sigma_r": 0.4,
    "atom_sigma_r_scaling": 0.05,
    "atom_sigma_t": 0.45,
    "atom_sigma_t_scaling": 0.03,
    "amplitude_scaling": 1.0,
    "central_weight": 1.0,
}


def options(species=(1, 8), alpha_max=None, l_max=3, rcut_hard=3.5, rcut_soft=3.0, nf=4.0,
            **fields):
    """A valid record: every per-species list filled with one value per species."""
    o = tv.SoapTurboOptions()
    o.species = list(species)
    o.alpha_max = list(alpha_max) if alpha_max is not None else [3] * len(species)
    for name, value in PER_SPECIES.items():
        setattr(o, name, [value] * len(species))
    o.l_max, o.rcut_hard, o.rcut_soft, o.nf = l_max, rcut_hard, rcut_soft, nf
    for name, value in fields.items():
        setattr(o, name, value)
    return o


def compute(o, structures, control=None):
    return tv.SoapTurboCalculator(o).compute(*make_batch(structures), control=control)


def water(centre=(3.0, 3.0, 3.0), box=6.0):
    c = np.asarray(centre, dtype=float)
    positions = [c, c + [0.757, 0.586, 0.0], c + [-0.757, 0.586, 0.0]]
    return np.array([8, 1, 1], dtype=np.int32), np.array(positions), np.eye(3) * box
