"""NEP model files written from scratch and a plain-Python descriptor.

The descriptor below follows the same order of evaluation as the library, so
on the library's own neighbour order (`build_neighbor_graph`) it agrees bit for
bit; it reads the coefficients in file order, independently of the library's
per-pair regrouping.
"""

import math
import random
from dataclasses import dataclass, field

import numpy as np

import _tovarin
import batches
from batches import make_batch  # noqa: F401

ELEMENTS = {"H": 1, "He": 2, "Li": 3, "C": 6, "N": 7, "O": 8, "Si": 14, "Ge": 32, "Pu": 94}


def network_size(version, hidden1, hidden2, features, types):
    if hidden2 == 0:
        layer = hidden1 * (features + 2)
        return {3: layer, 4: layer * types, 5: (layer + 1) * types}[version]
    return types * (hidden1 * (features + 1) + hidden2 * (hidden1 + 2))


@dataclass
class NepSpec:
    path: str
    version: int
    symbols: tuple
    radial_cutoffs: list
    angular_cutoffs: list
    n_radial: int
    n_angular: int
    b_radial: int
    b_angular: int
    l_max: int
    flags: list
    raw_radial: list = field(default_factory=list)
    raw_angular: list = field(default_factory=list)
    scale: list = field(default_factory=list)

    @property
    def types(self):
        return len(self.symbols)

    @property
    def blocks(self):
        return self.l_max + sum(1 for f in self.flags if f)

    @property
    def features(self):
        return (self.n_angular + 1) * self.blocks + self.n_radial + 1

    @property
    def species(self):
        return [ELEMENTS[s] for s in self.symbols]

    def type_of(self, number):
        return self.species.index(number)


def write_model(path, *, version=4, symbols=("C", "H"), cutoff=(5.0, 4.0), per_type=None,
                n_max=(3, 3), basis=(5, 5), l_max=(4, 1, 1), ann=(4, 0), zbl=False,
                extra=0, missing=0, seed=0, per_line=7, comments=False):
    """Writes a NEP model file; `per_type` is a list of (radial, angular) cutoffs."""
    rng = random.Random(seed)
    flags = [int(v) != 0 for v in l_max[1:7]] + [False] * max(0, 7 - len(l_max))
    flags = flags[:6]
    if per_type is None:
        radial = [float(cutoff[0])] * len(symbols)
        angular = [float(cutoff[1])] * len(symbols)
        cutoff_line = f"cutoff {cutoff[0]!r} {cutoff[1]!r} 100 100"
    else:
        radial = [float(r) for r, _ in per_type]
        angular = [float(a) for _, a in per_type]
        values = " ".join(f"{r!r} {a!r}" for r, a in per_type)
        cutoff_line = f"cutoff {values} unread tokens"
    spec = NepSpec(str(path), version, tuple(symbols), radial, angular, n_max[0], n_max[1],
                   basis[0], basis[1], l_max[0], flags)
    t = spec.types
    spec.raw_radial = [rng.uniform(-1, 1) for _ in range((n_max[0] + 1) * (basis[0] + 1) * t * t)]
    spec.raw_angular = [rng.uniform(-1, 1) for _ in range((n_max[1] + 1) * (basis[1] + 1) * t * t)]
    spec.scale = [rng.uniform(0.5, 2.0) for _ in range(spec.features)]
    network = [rng.uniform(-1, 1)
               for _ in range(network_size(version, ann[0], ann[1], spec.features, t) + 1)]
    params = network + spec.raw_radial + spec.raw_angular + spec.scale
    params += [rng.uniform(-1, 1) for _ in range(extra)]
    if missing:
        params = params[:-missing]
    lines = [f"nep{version} {t} {' '.join(symbols)}"]
    if comments:
        lines = ["# a model written by the tests", "", lines[0] + "   # header"]
    if zbl:
        lines.append("zbl 1.0 2.0")
    lines += [cutoff_line, f"n_max {n_max[0]} {n_max[1]}", f"basis_size {basis[0]} {basis[1]}",
              "l_max " + " ".join(str(v) for v in l_max), f"ANN {ann[0]} {ann[1]}"]
    if comments:
        lines.insert(-2, "   \t ")
    for i in range(0, len(params), per_line):
        lines.append(" ".join(repr(v) for v in params[i:i + per_line]))
    with open(path, "w") as out:
        out.write("\n".join(lines) + "\n")
    return spec


def calculator(spec_or_path, num_threads=0):
    options = _tovarin.NepOptions()
    options.model_path = spec_or_path.path if isinstance(spec_or_path, NepSpec) else str(spec_or_path)
    options.num_threads = num_threads
    return _tovarin.NepCalculator(options)



def random_structure(rng, species, n_atoms, edge=7.0, skew=0.4):
    return batches.random_structure(rng, n_atoms, species, edges=(edge, edge * 1.1, edge * 0.95),
                                    skew=skew)


# ---------------------------------------------------------------- reference

LEGENDRE = {  # (l, m): coefficients by increasing power of z
    (1, 0): [0, 1], (1, 1): [1],
    (2, 0): [-1, 0, 3], (2, 1): [0, 1], (2, 2): [1],
    (3, 0): [0, -3, 0, 5], (3, 1): [-1, 0, 5], (3, 2): [0, 1], (3, 3): [1],
    (4, 0): [3, 0, -30, 0, 35], (4, 1): [0, -3, 0, 7], (4, 2): [-1, 0, 7], (4, 3): [0, 1],
    (4, 4): [1],
    (5, 0): [0, 15, 0, -70, 0, 63], (5, 1): [1, 0, -14, 0, 21], (5, 2): [0, -1, 0, 3],
    (5, 3): [-1, 0, 9], (5, 4): [0, 1], (5, 5): [1],
    (6, 0): [-5, 0, 105, 0, -315, 0, 231], (6, 1): [0, 5, 0, -30, 0, 33],
    (6, 2): [1, 0, -18, 0, 33], (6, 3): [0, -3, 0, 11], (6, 4): [-1, 0, 11], (6, 5): [0, 1],
    (6, 6): [1],
    (7, 0): [0, -35, 0, 315, 0, -693, 0, 429], (7, 1): [-5, 0, 135, 0, -495, 0, 429],
    (7, 2): [0, 15, 0, -110, 0, 143], (7, 3): [3, 0, -66, 0, 143], (7, 4): [0, -3, 0, 13],
    (7, 5): [-1, 0, 13], (7, 6): [0, 1], (7, 7): [1],
    (8, 0): [35, 0, -1260, 0, 6930, 0, -12012, 0, 6435],
    (8, 1): [0, -35, 0, 385, 0, -1001, 0, 715], (8, 2): [-1, 0, 33, 0, -143, 0, 143],
    (8, 3): [0, 3, 0, -26, 0, 39], (8, 4): [1, 0, -26, 0, 65], (8, 5): [0, -1, 0, 5],
    (8, 6): [-1, 0, 15], (8, 7): [0, 1], (8, 8): [1],
}

WEIGHTS = [
    None,
    [0.238732414637843, 0.238732414637844],
    [0.099471839432435, 1.193662073189216, 0.298415518297304],
    [0.139260575205408, 0.208890862808112, 2.088908628081126, 0.348151438013522],
    [0.011190581936149, 0.447623277445956, 0.223811638722978, 3.13336294212169,
     0.391670367765212],
    [0.01367737792196, 0.205160668829396, 5.744498727223098, 0.239354113634296,
     4.308374045417322, 0.430837404541732],
    [0.004041043476943, 0.339447652063184, 0.21215478253949, 0.848619130157958,
     0.254585739047388, 5.60088625904252, 0.466740521586876],
    [0.004662742473395, 0.008159799328442, 0.048958795970652, 0.024479397985326,
     1.07709351135433, 0.269273377838582, 7.00110782380315, 0.500079130271654],
    [8.2569397966e-05, 0.011889993307158, 0.208074882875268, 1.525882474418636,
     0.228882371162796, 11.901883300465355, 0.283378173820604, 8.50134521461811,
     0.531334075913632],
]


def flag_value(flag, s):
    if flag == 0:
        return (((s[3] * -0.007499480826664) * s[3]) * s[3]
                + (s[3] * -0.134990654879954) * (s[4] * s[4] + s[5] * s[5])
                + (s[7] * s[7] + s[6] * s[6]) * (s[3] * 0.067495327439977)
                + (s[6] * 0.404971964639861) * (s[5] * s[5] - s[4] * s[4])
                + ((s[4] * -0.809943929279723) * s[5]) * s[7])
    if flag == 1:
        a = s[0] * s[0]
        u = s[2] * s[2] + s[1] * s[1]
        return ((a * 0.053193621412227) * u + (a * 0.026596810706114) * a) \
            + (u * 0.026596810706114) * u
    if flag == 2:
        return ((s[2] * s[5] + s[1] * s[4]) * (s[0] * 0.16496130509308)
                + ((s[0] * 0.027493550848847) * s[0]) * s[3]
                + (s[3] * -0.013746775424423) * (s[2] * s[2] + s[1] * s[1])
                + (s[6] * 0.04124032627327) * (s[1] * s[1] - s[2] * s[2])
                + ((s[1] * 0.08248065254654) * s[2]) * s[7])
    if flag == 3:
        groups = [
            ((s[12] * s[2]) * s[4] - (s[11] * s[2]) * s[5] + (s[11] * s[1]) * s[4]
             + (s[12] * s[1]) * s[5]) * -0.168362926992344,
            ((s[12] * s[0]) * s[7] + (s[11] * s[0]) * s[6]) * -0.084181463496172,
            ((s[14] * s[2]) * s[6] - (s[13] * s[2]) * s[7] + (s[13] * s[1]) * s[6]
             + (s[14] * s[1]) * s[7]) * -0.042090731748086,
            ((s[4] * s[0]) * s[9] + (s[10] * s[0]) * s[5]) * -0.067345170796937,
            ((s[3] * s[0]) * s[8] + s[3] * (s[10] * s[2]) + (s[3] * s[1]) * s[9])
            * -0.016836292699234,
            (s[6] * (s[10] * s[2]) - (s[10] * s[1]) * s[7] - (s[7] * s[2]) * s[9]
             - (s[6] * s[1]) * s[9]) * -0.008418146349617,
            (((-s[2]) * s[5]) * s[8] - (s[4] * s[1]) * s[8]) * -0.033672585398469,
        ]
    elif flag == 4:
        groups = [
            ((s[9] * s[3]) * s[9] + s[3] * (s[10] * s[10])) * 0.009644198214584,
            ((s[8] * s[3]) * s[8]) * 0.008572620635186,
            ((s[9] * s[6]) * s[9] - s[6] * (s[10] * s[10])) * 0.019288396429168,
            ((s[10] * s[5]) * s[8] + (s[8] * s[4]) * s[9]) * 0.025717861905558,
            (((-s[13]) * s[13]) * s[3] - (s[14] * s[14]) * s[3]) * 0.026789439484956,
            (((-s[14]) * s[7]) * s[9] - (s[13] * s[6]) * s[9] - (s[14] * s[10]) * s[6]
             + (s[13] * s[10]) * s[7]) * 0.032147327381947,
            ((s[10] * s[7]) * s[9]) * 0.038576792858337,
            (((-s[11]) * s[6]) * s[8] - (s[12] * s[7]) * s[8]) * 0.12858930952779,
            ((s[12] * s[5]) * s[9] + (s[11] * s[4]) * s[9] + (s[12] * s[10]) * s[4]
             - (s[11] * s[10]) * s[5]) * 0.192883964291685,
            ((s[14] * s[11]) * s[5] + (s[14] * s[12]) * s[4] + (s[13] * s[11]) * s[4]
             - (s[13] * s[12]) * s[5]) * 0.321473273819474,
        ]
    else:
        groups = [
            ((s[15] * (-s[10])) * s[2] - (s[15] * s[1]) * s[9]) * 0.003645164295772,
            ((s[15] * s[0]) * s[8]) * 0.004860219061029,
            (((-s[1]) * s[13]) * s[18] - s[19] * (s[14] * s[1]) - s[18] * (s[14] * s[2])
             + s[19] * (s[13] * s[2])) * 0.006075273826286,
            ((s[10] * s[1]) * s[19] + (s[18] * (-s[10])) * s[2] + (s[18] * s[1]) * s[9]
             + (s[19] * s[2]) * s[9]) * 0.018225821478859,
            ((s[17] * s[2]) * s[8] + (s[16] * s[1]) * s[8]) * 0.024301095305146,
            ((s[10] * s[0]) * s[17] + (s[16] * s[0]) * s[9] - s[16] * (s[11] * s[1])
             - s[17] * (s[12] * s[1]) - s[16] * (s[12] * s[2]) + s[17] * (s[11] * s[2]))
            * 0.036451642957719,
            ((s[13] * s[1]) * s[22] + s[23] * (s[14] * s[1]) - s[22] * (s[14] * s[2])
             + s[23] * (s[13] * s[2])) * 0.042526916784005,
            ((s[12] * s[0]) * s[19] + (s[11] * s[0]) * s[18]) * 0.072903285915437,
            ((s[14] * s[0]) * s[21] + (s[13] * s[0]) * s[20]) * 0.08505383356801,
            (s[21] * (s[12] * s[1]) + s[20] * (s[11] * s[1]) - s[20] * (s[12] * s[2])
             + s[21] * (s[11] * s[2])) * 0.25516150070403,
        ]
    total = groups[0]
    for g in groups[1:]:
        total = total + g
    return total


def basis(b, rc, r):
    fc = math.cos((r * 3.141592653589793) / rc) * 0.5 + 0.5
    u = r / rc - 1.0
    a = (u + u) * u - 1.0
    cheb = [1.0, a]
    for _ in range(2, b + 1):
        cheb.append((a + a) * cheb[-1] - cheb[-2])
    return [fc] + [((cheb[k] + 1.0) * 0.5) * fc for k in range(1, b + 1)]


def reference_structure(spec, numbers, positions, cell):
    """Rows of one structure, summed in the library's neighbour order."""
    t_count = spec.types
    types = [spec.type_of(int(z)) for z in numbers]
    ra = max(spec.radial_cutoffs)
    aa = max(spec.angular_cutoffs)
    cutoff = aa if aa > ra else ra
    rows_at, neighbors, _, vectors, squared = _tovarin.build_neighbor_graph(
        np.asarray(numbers, dtype=np.int32), np.asarray(positions, dtype=float),
        np.asarray(cell, dtype=float), np.ones(3, dtype=np.int32), cutoff)
    nr, na, br, ba, big_l = spec.n_radial, spec.n_angular, spec.b_radial, spec.b_angular, spec.l_max
    out = np.zeros((len(numbers), spec.features))
    for c in range(len(numbers)):
        radial = [0.0] * (nr + 1)
        slots = [[0.0] * 80 for _ in range(na + 1)]
        for e in range(int(rows_at[c]), int(rows_at[c + 1])):
            d2 = float(squared[e])
            if not d2 > 0.0:
                continue
            d = math.sqrt(d2)
            t1, t2 = types[c], types[int(neighbors[e])]
            p = t1 * t_count + t2
            rc = (spec.radial_cutoffs[t2] + spec.radial_cutoffs[t1]) * 0.5
            if d < rc:
                f = basis(br, rc, d)
                for n in range(nr + 1):
                    s = 0.0
                    for k in range(br + 1):
                        s = s + f[k] * spec.raw_radial[(n * (br + 1) + k) * t_count * t_count + p]
                    radial[n] = s + radial[n]
            rc = (spec.angular_cutoffs[t2] + spec.angular_cutoffs[t1]) * 0.5
            if big_l > 0 and d < rc:
                f = basis(ba, rc, d)
                inv = 1.0 / d
                ux, uy, uz = (float(vectors[e][i]) * inv for i in range(3))
                re, im = [None, ux], [None, uy]
                for m in range(1, big_l):
                    re.append(re[m] * ux - im[m] * uy)
                    im.append(re[m] * uy + im[m] * ux)
                for n in range(na + 1):
                    g = 0.0
                    for k in range(ba + 1):
                        g = g + f[k] * spec.raw_angular[(n * (ba + 1) + k) * t_count * t_count + p]
                    s = slots[n]
                    for l in range(1, big_l + 1):
                        start = l * l - 1
                        for m in range(l + 1):
                            poly, power = 0.0, 1.0
                            for k, coef in enumerate(LEGENDRE[(l, m)]):
                                if k:
                                    power = power * uz
                                poly = poly + float(coef) * power
                            h = poly * g
                            if m == 0:
                                s[start] = h + s[start]
                            else:
                                s[start + 2 * m - 1] += h * re[m]
                                s[start + 2 * m] += h * im[m]
        row = out[c]
        for n in range(nr + 1):
            row[n] = spec.scale[n] * radial[n]
        for n in range(na + 1):
            s = slots[n]
            values = []
            for l in range(1, big_l + 1):
                start = l * l - 1
                q = 0.0
                for i in range(2 * l + 1):
                    w = WEIGHTS[l][(i + 1) // 2]
                    q = q + (s[start + i] * w) * s[start + i]
                values.append(q)
            values += [flag_value(i, s) for i in range(6) if spec.flags[i]]
            for j, v in enumerate(values):
                i = nr + 1 + j * (na + 1) + n
                row[i] = v * spec.scale[i]
    return out
