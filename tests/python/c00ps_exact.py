"""The C00PS-MLFF arithmetic transcribed operation by operation in Python floats.

Python floats are IEEE doubles, evaluated without fused multiply-add and in the
written order, and math.sin/cos/pow/sqrt call the same C library as the module:
the rows built here must equal the module's bit for bit. Slow; small cases only.
"""

import math

import numpy as np

import _tovarin as tv

PI = 3.141592653589793
GRID_START = 0.39279908169872413  # pi/8 + 1e-4
GRID_STEP = 0.39269908169872414  # pi/8


def _j_series(l, x):
    y = x * x
    if l == 0:
        return (1.0 - y / 6.0) + (y * y) / 120.0
    d = 1.0
    for i in range(1, l + 1):
        d *= float(2 * i + 1)
    t = y if l == 2 else math.pow(x, float(l))
    return t / d * (1.0 - y / ((2.0 * l + 3.0) * 2.0))


def _j_upward(l, x):
    y = x * x
    s = math.sin(x)
    j0 = s / x
    if l == 0:
        return j0
    j1 = s / y - math.cos(x) / x
    if l == 1:
        return j1
    previous, current = j0, j1
    for i in range(1, l):
        previous, current = current, (float(2 * i + 1) * current) / x - previous
    return current


def _j_downward(l, x):
    """Miller's recurrence from l + l // 2 + 40 down, scaled to j_0 or j_1."""
    large = math.ldexp(1.0, 800)
    above, current, at_l = 0.0, 1.0, 0.0
    for i in range(l + l // 2 + 40, 0, -1):
        above, current = current, (float(2 * i + 1) / x) * current - above
        if i - 1 == l:
            at_l = current
        if abs(current) > large:
            current, above, at_l = (math.ldexp(v, -800) for v in (current, above, at_l))
    exact0 = math.sin(x) / x
    exact1 = math.sin(x) / (x * x) - math.cos(x) / x
    return at_l * (exact0 / current if abs(exact0) >= abs(exact1) else exact1 / above)


def spherical_j(l, x):
    ax = abs(x)
    if ax < 1e-4:
        return _j_series(l, x)
    if ax < float(l):
        value = _j_downward(l, ax)
        return -value if x < 0.0 and l % 2 == 1 else value
    return _j_upward(l, x)


def legendre(l, x):
    if l == 0:
        return 1.0
    x = -1.0 if x < -1.0 else (1.0 if x > 1.0 else x)
    previous, current = 1.0, x
    for i in range(1, l):
        di = float(i)
        previous, current = current, ((2.0 * di + 1.0) * x * current - di * previous) / (di + 1.0)
    return current


def gauss_legendre_240():
    n = 240
    nodes, weights = [0.0] * n, [0.0] * n
    for j in range(n // 2):
        c = math.cos((j + 0.75) * PI / 240.5)
        derivative = 0.0
        for _ in range(100):
            p_prev, p = 1.0, c
            for k in range(2, n + 1):
                dk = float(k)
                p_prev, p = p, ((2.0 * dk - 1.0) * c * p - (dk - 1.0) * p_prev) / dk
            derivative = (c * p - p_prev) * float(n) / (c * c - 1.0)
            refined = c - p / derivative
            done = abs(refined - c) < 3e-14
            c = refined
            if done:
                break
        nodes[j], nodes[n - 1 - j] = -c, c
        weights[j] = weights[n - 1 - j] = 2.0 / ((1.0 - c * c) * derivative * derivative)
    return nodes, weights


def bessel_zeros(l, n_radial):
    zeros = []
    limit = float(l + 8 + n_radial) * PI
    e = spherical_j(l, 1e-4)
    g = GRID_START
    while limit > g and len(zeros) < n_radial:
        w = spherical_j(l, g)
        if g > float(l) and (e == 0.0 or w * e < 0.0):
            lo, hi = g - GRID_STEP, g
            for _ in range(64):
                mid = (hi + lo) * 0.5
                if spherical_j(l, lo) * spherical_j(l, mid) > 0.0:
                    lo = mid
                else:
                    hi = mid
            zeros.append((hi + lo) * 0.5)
        g = g + GRID_STEP
        e = w
    return zeros


def radial_basis(o):
    """(zeros, norms, counts) per degree."""
    zeros = [bessel_zeros(l, o.n_radial) for l in range(o.l_max + 1)]
    largest = min(z[-1] for z in zeros)
    counts = [max(1, sum(1 for v in z if not v > largest)) for z in zeros]
    nodes, weights = gauss_legendre_240()
    rc = o.r_cut
    half = rc * 0.5
    norms = []
    for l, z in enumerate(zeros):
        degree = []
        for k in range(counts[l]):
            if z[k] > 400.0:  # the closed form at a zero, past what the rule resolves
                degree.append(rc * math.sqrt(rc * 0.5) * abs(spherical_j(l + 1, z[k])))
                continue
            total = 0.0
            for q in range(240):
                t = (nodes[q] + 1.0) * half
                J = spherical_j(l, t * z[k] / rc)
                total = total + half * weights[q] * t * t * J * J
            degree.append(math.sqrt(total))
        norms.append(degree)
    return zeros, norms, counts


def cutoff(o, r):
    rc = o.r_cut
    if r > rc:
        return 0.0
    if o.cutoff_function == 0:
        return (math.cos(r * PI / rc) + 1.0) * 0.5
    if o.cutoff_function == 1:
        y = r * 4.0 / rc - 3.0
        if y < -1.0:
            return 1.0
        return ((y * y * y - y * 3.0) + 2.0) * 0.25 if y < 1.0 else 0.0
    ri = rc - 0.5 if rc > 0.5 else rc * 0.5
    fc = 1.0
    if r > ri:
        outer = rc * rc - r * r
        fc = ((r * r + r * r + rc * rc) - ri * 3.0 * ri) * (outer * outer) / math.pow(
            rc * rc - ri * ri, 3.0)
    if o.cutoff_function == 3:
        fc = fc / (math.pow(r * 0.5, 7.0) + 1.0)
    return fc


def _scale(row, begin, end, factor):
    for c in range(begin, end):
        row[c] = row[c] * factor


def _normalise(row, begin, end):
    s = 0.0
    for c in range(begin, end):
        s = s + row[c] * row[c]
    if s > 1e-20:
        _scale(row, begin, end, 1.0 / math.sqrt(s))


def structure_rows(o, numbers, positions, cell):
    """The rows of one structure; its neighbour list comes from build_neighbor_graph."""
    zeros, norms, counts = radial_basis(o)
    index = {z: s for s, z in enumerate(o.species)}
    numbers = np.asarray(numbers, np.int32)
    offsets, neighbours, _, vectors, d2 = tv.build_neighbor_graph(
        numbers, positions, cell, np.ones(3, np.int32), o.r_cut)
    degrees = range(o.l_max + 1) if o.include_angular else range(1)
    h = [len(o.species) * c for c in counts]
    radial_cols = h[0] if o.include_radial else 0
    cols = radial_cols + (sum(x * (x + 1) // 2 for x in h) if o.include_angular else 0)
    rows = []
    for t in range(len(numbers)):
        row = [0.0] * cols
        kept = []  # (x, y, z, r, species index)
        for q in range(offsets[t], offsets[t + 1]):
            if not float(d2[q]) > 1e-24:
                continue
            x, y, z = (float(v) for v in vectors[q])
            kept.append((x, y, z, math.sqrt(float(d2[q])), index[int(numbers[neighbours[q]])]))
        if not kept:
            rows.append(row)
            continue
        radial = [0.0] * h[0]
        g = {}
        for i, (_, _, _, r, s) in enumerate(kept):
            for l in degrees:
                c = counts[l]
                values = [0.0] * h[l]
                for n in range(c):
                    J = spherical_j(l, r * zeros[l][n] / o.r_cut)
                    values[s * c + n] = cutoff(o, r) * J / norms[l][n]
                    if l == 0:
                        radial[s * c + n] = radial[s * c + n] + values[s * c + n] / 3.544907701811032
                g[i, l] = values
        if o.include_radial:
            row[:radial_cols] = radial
            if o.normalize_radial:
                _normalise(row, 0, radial_cols)
        if o.include_angular:
            col = radial_cols
            for l in degrees:
                f = (2 * l + 1.0) / 12.566370614359172
                a = math.sqrt(78.95683520871486 / (2 * l + 1.0))
                for i in range(h[l]):
                    for j in range(i, h[l]):
                        total = 0.0
                        for k, nk in enumerate(kept):
                            for p, np_ in enumerate(kept):
                                if p == k and o.exclude_self_interaction:
                                    continue
                                cos = ((np_[1] * nk[1] + np_[0] * nk[0]) + np_[2] * nk[2]) / (
                                    np_[3] * nk[3])
                                if not cos < 1.0:
                                    cos = 1.0
                                elif cos < -1.0:
                                    cos = -1.0
                                total = total + legendre(l, cos) * ((g[p, l][j] * g[k, l][i]) * f)
                        row[col] = total * a
                        col += 1
            if o.normalize_angular:
                _normalise(row, radial_cols, cols)
        if o.super_vector:
            if o.include_radial:
                _scale(row, 0, radial_cols, math.sqrt(o.radial_weight))
            if o.include_angular:
                _scale(row, radial_cols, cols, math.sqrt(o.angular_weight))
            _normalise(row, 0, cols)
        rows.append(row)
    return np.array(rows, dtype=np.float64).reshape(len(numbers), cols)
