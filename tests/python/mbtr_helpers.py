"""A slow, direct MBTR for the tests: brute-force images, no cell list."""

import itertools
import math

import numpy as np

import _tovarin as tv
from batches import image_neighbours as neighbours, make_batch

DEFAULTS = dict(geometry=1, weighting=1, normalization=0, grid_min=0.0, grid_max=6.0,
                grid_sigma=0.1, grid_n=50, normalize_gaussians=True, scale=0.5,
                threshold=0.001, r_cut=6.0, sharpness=2.0, local=False)


def compute(structures, species, control=None, **options):
    return tv.compute_mbtr(*make_batch(structures), species, control=control, **options)


def search_cutoff(o):
    rc = o["r_cut"] if o["r_cut"] > 0 else (o["grid_max"] if o["weighting"] == 0 else 0.0)
    if o["weighting"] == 1 and o["scale"] > 0:
        f = 0.5 if o["geometry"] in (3, 4) else 1.0
        rc = max(rc, -math.log(o["threshold"]) * f / o["scale"])
    return rc if rc > 0 else o["grid_max"]


def gaussian(v, w, o):
    n = o["grid_n"]
    if w == 0 or v < o["grid_min"] - 8 * o["grid_sigma"] or v > o["grid_max"] + 8 * o["grid_sigma"]:
        return np.zeros(n)
    e = (o["grid_max"] - o["grid_min"]) / (n - 1)
    s = math.sqrt(2.0) * o["grid_sigma"]
    edges = [math.erf((o["grid_min"] - e / 2 + i * e - v) / s) for i in range(n + 1)]
    out = np.diff(edges) / (2 * e)
    if not o["normalize_gaussians"]:
        out *= math.sqrt(2 * math.pi) * o["grid_sigma"]
    return out * w


def weight(o, x, y=0.0, z=0.0):
    kind = o["weighting"]
    if kind == 1:
        e = math.exp(-o["scale"] * (x + y + z))
        return e if e >= o["threshold"] else 0.0
    if kind == 2:
        return 1.0 / max(1e-30, x ** 3) if x <= o["r_cut"] else 0.0
    if kind == 3:
        if x > o["r_cut"] or y > o["r_cut"]:
            return 0.0
        p = o["sharpness"]

        def f(u):
            q = min(max(u / o["r_cut"], 0.0), 1.0)
            return q ** (p + 1) * p + 1 - q ** p * (p + 1)
        return f(x) * f(y)
    return 1.0


def angle_value(cosine, o):
    cosine = min(max(cosine, -1.0), 1.0)
    return cosine if o["geometry"] == 4 else math.degrees(math.acos(cosine))


def vertex_value(b, c, d, o):
    """The angle (or cosine) at a vertex with sides b, c and opposite side d."""
    f = 2 * b * c
    return angle_value((b * b + c * c - d * d) / f if f > 0 else 1.0, o)


def tri(i, j, n):
    i, j = min(i, j), max(i, j)
    return i * n + j - i * (i + 1) // 2


def reference(structures, species, **options):
    """Rows of compute_mbtr, built from the definitions term by term."""
    o = dict(DEFAULTS, **options)
    S, G = len(species), o["grid_n"]
    T = S * (S + 1) // 2
    kind = {z: k for k, z in enumerate(species)}
    geo, local = o["geometry"], o["local"]
    if geo == 0:
        blocks = S
    elif geo in (1, 2):
        blocks = S + 1 if local else T
    else:
        blocks = (S + 1) * (3 * S + 2) // 2 if local else S * T
    rows = []
    for numbers, positions, cell in structures:
        numbers, positions, cell = np.asarray(numbers), np.asarray(positions, float), np.asarray(cell, float)
        n = len(numbers)
        nb = [] if geo == 0 else neighbours(positions, cell, search_cutoff(o))
        sp = [kind[int(z)] for z in numbers]
        local_rows = [np.zeros((blocks, G)) for _ in range(n)]
        row = np.zeros((blocks, G))
        for t in range(n):
            if geo == 0:
                row[sp[t]] += gaussian(float(numbers[t]), 1.0, o)
            elif geo in (1, 2):
                for j, home, v in nb[t]:
                    r = float(np.linalg.norm(v))
                    x = r if geo == 1 else 1.0 / r
                    if local:
                        local_rows[t][sp[j] + 1] += gaussian(x, weight(o, r), o)
                    elif not home or j >= t:
                        row[tri(sp[j], sp[t], S)] += gaussian(x, weight(o, r) * (1.0 if home else 0.5), o)
            else:
                for (i, _, vi), (j, _, vj) in itertools.combinations(nb[t], 2):
                    ri, rj = float(np.linalg.norm(vi)), float(np.linalg.norm(vj))
                    dij = float(np.linalg.norm(vj - vi))
                    w = weight(o, ri, rj, dij)
                    a, b = sp[i], sp[j]
                    if not local:
                        if geo in (3, 4):
                            row[sp[t] * T + tri(a, b, S)] += gaussian(vertex_value(ri, rj, dij, o), w, o)
                        continue
                    base = (S + 1) * (S + 2) // 2
                    local_rows[t][tri(a + 1, b + 1, S + 1)] += gaussian(vertex_value(ri, rj, dij, o), w, o)
                    local_rows[t][base + a * (S + 1) + b + 1] += gaussian(vertex_value(ri, dij, rj, o), w, o)
                    local_rows[t][base + a + b * (S + 1) + 1] += gaussian(vertex_value(rj, dij, ri, o), w, o)
        counts = [int(np.sum(numbers == z)) for z in species]
        volume = abs(float(np.linalg.det(cell)))
        if local and geo != 0:
            rows.extend(normalize(r.reshape(-1), o, n, None, 0.0, S) for r in local_rows)
        else:
            rows.append(normalize(row.reshape(-1), o, n, None if local else counts, volume, S))
    return np.array(rows).reshape(-1, blocks * G)


def normalize(row, o, n, counts, volume, S):
    G, T = o["grid_n"], S * (S + 1) // 2
    kind = o["normalization"]
    if kind == 1 and np.linalg.norm(row) > 0:
        return row / np.linalg.norm(row)
    if kind == 2 and n > 0:
        return row / n
    if kind == 3 and counts is not None and o["geometry"] != 0:
        row = row.reshape(-1, G).copy()
        if o["geometry"] in (1, 2):
            for i in range(S):
                for j in range(i, S):
                    e = counts[i] * 0.5 if i == j else counts[j]
                    if e * counts[i] > 0:
                        row[tri(i, j, S)] *= volume / (4 * math.pi * e * counts[i])
        else:
            for c in range(S):
                for i in range(S):
                    for k in range(i, S):
                        e = counts[c] * counts[i] * counts[k]
                        if e > 0:
                            row[c * T + tri(i, k, S)] *= volume / e
        return row.reshape(-1)
    return row


# --- exact rows (mpmath) ---------------------------------------------------

def exact_gaussian(v, w, o):
    """The bins of one Gaussian at 30 digits: (erfc(a) - erfc(b)) / 2e for the
    bin edges a, b in units of sqrt(2) sigma; v may be an mpmath number."""
    import mpmath as mp
    n = o["grid_n"]
    out = np.zeros(n)
    if w == 0 or v < o["grid_min"] - 8 * o["grid_sigma"] or v > o["grid_max"] + 8 * o["grid_sigma"]:
        return out
    with mp.workdps(30):
        e = (mp.mpf(o["grid_max"]) - o["grid_min"]) / (n - 1)
        s = mp.sqrt(2) * o["grid_sigma"]
        for i in range(n):
            a = (o["grid_min"] - e / 2 + i * e - v) / s
            b = a + e / s
            if a < 27 and b > -27:  # beyond, the bin is below 1e-300 of its Gaussian
                out[i] = float((mp.erfc(a) - mp.erfc(b)) / (2 * e) * w)
    if not o["normalize_gaussians"]:
        out *= math.sqrt(2 * math.pi) * o["grid_sigma"]
    return out


def exact_angle(u, v):
    """The angle in degrees between two float vectors, at 30 digits."""
    import mpmath as mp
    with mp.workdps(30):
        u, v = [mp.mpf(float(x)) for x in u], [mp.mpf(float(x)) for x in v]
        c = [u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]]
        return mp.degrees(mp.atan2(mp.sqrt(sum(x * x for x in c)), sum(a * b for a, b in zip(u, v))))


def exact_angle_rows(structures, species, **options):
    """Rows of geometry 3, global or local, with every angle and bin at 30
    digits (no normalisation)."""
    o = dict(DEFAULTS, **options)
    S, G = len(species), o["grid_n"]
    T, U = S * (S + 1) // 2, S + 1
    kind = {z: k for k, z in enumerate(species)}
    blocks = (S + 1) * (3 * S + 2) // 2 if o["local"] else S * T
    rows = []
    for numbers, positions, cell in structures:
        nb = neighbours(np.asarray(positions, float), np.asarray(cell, float), search_cutoff(o))
        sp = [kind[int(z)] for z in numbers]
        row = np.zeros((blocks, G))
        for t in range(len(numbers)):
            if o["local"]:
                row = np.zeros((blocks, G))
            for (i, _, vi), (j, _, vj) in itertools.combinations(nb[t], 2):
                ri, rj = float(np.linalg.norm(vi)), float(np.linalg.norm(vj))
                w = weight(o, ri, rj, float(np.linalg.norm(vj - vi)))
                a, b = sp[i], sp[j]
                if not o["local"]:
                    row[sp[t] * T + tri(a, b, S)] += exact_gaussian(exact_angle(vi, vj), w, o)
                    continue
                base = (S + 1) * (S + 2) // 2
                row[tri(a + 1, b + 1, U)] += exact_gaussian(exact_angle(vi, vj), w, o)
                row[base + a * U + b + 1] += exact_gaussian(exact_angle(-vi, vj - vi), w, o)
                row[base + a + b * U + 1] += exact_gaussian(exact_angle(-vj, vi - vj), w, o)
            if o["local"]:
                rows.append(row.reshape(-1))
        if not o["local"]:
            rows.append(row.reshape(-1))
    return np.array(rows)


def worst_error(out, exact):
    """max |out - exact| over the largest |exact| of each row."""
    scale = np.max(np.abs(exact), axis=1)
    assert np.all(scale > 0)
    return float(np.max(np.max(np.abs(out - exact), axis=1) / scale))
