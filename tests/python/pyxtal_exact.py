"""Operation-by-operation Python evaluation of the PyXtal descriptors.

Every sum, product and parenthesis is written out in the order the library
evaluates it, and the elementary functions come from the C math library, so
the rows agree bit for bit with compute_pyxtal on one structure. Pure Python:
meant for a handful of atoms with small n_max, l_max and jmax. The SO(3) part
follows the Chebyshev grid and the upward recursion of i_l; where the library
leaves them (Gaussians sharper than 10 (n_max + l_max + 1) points resolve,
grid points where the recursion's error bound is large, degrees from 86 on)
it is not a replay.
"""

import ctypes
import ctypes.util
import functools

import mpmath
import numpy as np

import _tovarin as tv
from overlap_oracle import exact_inverse_sqrt, float64_is_accurate
from pyxtal_helpers import triples

_libm = ctypes.CDLL(ctypes.util.find_library("m"))


def _c(name, arity=1):
    f = getattr(_libm, name)
    f.restype = ctypes.c_double
    f.argtypes = [ctypes.c_double] * arity
    return f


cos, sin, exp, log, sqrt = _c("cos"), _c("sin"), _c("exp"), _c("log"), _c("sqrt")
sinh, cosh, lgamma, tgamma = _c("sinh"), _c("cosh"), _c("lgamma"), _c("tgamma")
pow_, atan2, hypot = _c("pow", 2), _c("atan2", 2), _c("hypot", 2)

PI = 3.141592653589793
FOUR_PI = 12.566370614359172


def _half(n):
    """Integer halving that truncates toward zero."""
    return -((-n) // 2) if n < 0 else n // 2


def neighbour_rows(numbers, positions, cell, cutoff):
    """Per atom: the list entries (neighbour, shift, vector, squared distance) in list order."""
    offs, nbrs, shifts, vecs, d2 = tv.build_neighbor_graph(
        np.asarray(numbers, np.int32), np.asarray(positions, float), np.asarray(cell, float),
        np.ones(3, np.int32), float(cutoff))
    return [[(int(nbrs[p]), tuple(int(v) for v in shifts[p]), [float(v) for v in vecs[p]],
              float(d2[p])) for p in range(offs[i], offs[i + 1])] for i in range(len(numbers))]


# --- SO(3) ---------------------------------------------------------------------

@functools.lru_cache(maxsize=None)
def exact_overlap_inverse_sqrt(n):
    """W and the smallest eigenvalue of the overlap formed exactly in mpmath."""
    def entry(i, j):
        i, j = i + 1, j + 1
        return (mpmath.sqrt(mpmath.mpf((2 * i + 5) * (2 * i + 6) * (2 * i + 7) * (2 * j + 5) * (2 * j + 6) * (2 * j + 7)))
                / ((i + j + 5) * (i + j + 6) * (i + j + 7)))
    return exact_inverse_sqrt(entry, n)


def inverse_sqrt(s, n, exact=False):
    a = [list(row) for row in s]
    v = [[1.0 if i == j else 0.0 for j in range(n)] for i in range(n)]
    for _ in range(100 * n * n):
        p, q, largest = 0, (1 if n > 1 else 0), 0.0
        for i in range(n - 1):
            for j in range(i + 1, n):
                if abs(a[i][j]) > largest:
                    p, q, largest = i, j, abs(a[i][j])
        if largest < 1e-15:
            break
        theta = atan2(a[p][q] + a[p][q], a[q][q] - a[p][p]) * 0.5
        c, s_ = cos(theta), sin(theta)
        for k in range(n):
            kp, kq = a[k][p], a[k][q]
            a[k][p], a[k][q] = kp * c - kq * s_, kp * s_ + kq * c
        for k in range(n):
            pk, qk = a[p][k], a[q][k]
            a[p][k], a[q][k] = pk * c - qk * s_, pk * s_ + qk * c
        for k in range(n):
            kp, kq = v[k][p], v[k][q]
            v[k][p], v[k][q] = kp * c - kq * s_, kp * s_ + kq * c
    if exact and not float64_is_accurate([a[k][k] for k in range(n)]):
        w, smallest = exact_overlap_inverse_sqrt(n)
        if not smallest > 2.0 ** -80:
            raise ValueError("invalid PyXtal descriptor parameters")
        return w
    r = [[0.0] * n for _ in range(n)]
    for i in range(n):
        for j in range(n):
            for k in range(n):
                r[i][j] = (v[i][k] * v[j][k]) / sqrt(a[k][k]) + r[i][j]
    return r


def grid(n_max, l_max, rc):
    size = 10 * n_max + 10 * l_max + 10
    xs = [cos((float(((k + 1) + (k + 1)) - 1) * PI) / float(size + size)) for k in range(size)]
    return xs, [(x + 1.0) * (rc * 0.5) for x in xs]


def radial_basis(n, L, rc, alpha):
    s = [[0.0] * n for _ in range(n)]
    for i in range(1, n + 1):
        fi = (float(i + i + 5) * float(i + i + 6)) * float(i + i + 7)
        for j in range(1, n + 1):
            s[i - 1][j - 1] = (sqrt((((float(j + j + 5) * fi) * float(j + j + 6)) * float(j + j + 7)))
                               / ((float(i + 5 + j) * float(i + 6 + j)) * float(i + 7 + j)))
    w = inverse_sqrt(s, n, exact=True)
    xs, rs = grid(n, L, rc)
    size = len(xs)
    h = ((PI / float(size)) * rc) * 0.5
    g = [[0.0] * size for _ in range(n)]
    for k in range(size):
        x, r = xs[k], rs[k]
        weight = ((exp((-alpha * r) * r) * (r * r)) * sqrt(max(1.0 - x * x, 0.0))) * h
        for b in range(n):
            total = 0.0
            for m in range(1, n + 1):
                p = pow_(rc, float(m + m + 7))
                norm = (p + p) / ((float(m + m + 5) * float(m + m + 6)) * float(m + m + 7))
                total = total + (pow_(rc - r, float(m + 2)) / sqrt(norm)) * w[b][m - 1]
            g[b][k] = total * weight
    return g


def harmonics(x, y, z, L):
    out = {(l, m): (0.0, 0.0) for l in range(L + 1) for m in range(-l, l + 1)}
    rho = sqrt((x * x + y * y) + z * z)
    if rho <= 2.220446049250313e-16:
        out[(0, 0)] = (0.5 / sqrt(PI), 0.0)
        return out
    phi = atan2(y, x)
    st, ct = hypot(x, y) / rho, z / rho
    P = {(0, 0): 1.0}
    for j in range(1, L + 1):
        P[(j, j)] = (-float((j + j) - 1) * st) * P[(j - 1, j - 1)]
    for m in range(L):
        P[(m + 1, m)] = (float((m + m) + 1) * ct) * P[(m, m)]
        for l in range(m + 2, L + 1):
            P[(l, m)] = (((float((l + l) - 1) * ct) * P[(l - 1, m)])
                         - float((l + m) - 1) * P[(l - 2, m)]) / float(l - m)
    for l in range(L + 1):
        for m in range(l + 1):
            k = sqrt(exp(lgamma(float((l - m) + 1)) - lgamma(float((m + l) + 1)))
                     * (float((l + l) + 1) / FOUR_PI))
            h = k * P[(l, m)]
            re, im = cos(float(m) * phi) * h, sin(float(m) * phi) * h
            out[(l, m)] = (re, im)
            if m > 0:
                sign = -1.0 if m % 2 else 1.0
                out[(l, -m)] = (re * sign, (-im) * sign)
    return out


def bessel(x, L):
    x = abs(x)
    out = [0.0] * (L + 1)
    if x < 1.0:
        lx = log(max(x, 2.2250738585072014e-308))
        for l in range(L + 1):
            t = exp(((lx * float(l) + 0.5 * log(PI)) - log(2.0) * float(l + 1)) - lgamma(l + 1.5))
            total = t
            for k in range(80):
                t = ((x * x) / ((float(l + k) + 1.5) * float((k + 1) * 4))) * t
                total = total + t
                if abs(total) * 1e-16 >= abs(t):
                    break
            out[l] = total
        return out
    out[0] = sinh(x) / x
    if L >= 1:
        out[1] = (cosh(x) * x - sinh(x)) / (x * x)
    for l in range(1, L):
        out[l + 1] = out[l - 1] - out[l] * (float((l + l) + 1) / x)
    return out


def so3_rows(numbers, positions, cell, n_max=3, l_max=3, cutoff=3.5, alpha=2.0, weight_on=False):
    rows_of = neighbour_rows(numbers, positions, cell, cutoff)
    g = radial_basis(n_max, l_max, cutoff, alpha)
    _, rs = grid(n_max, l_max, cutoff)
    root2 = sqrt(2.0)
    out = []
    for i, entries in enumerate(rows_of):
        c = {(n, l, m): [0.0, 0.0] for n in range(n_max) for l in range(l_max + 1)
             for m in range(-l, l + 1)}
        for other, _, v, d2 in entries:
            r = sqrt(max(d2, 0.0))
            if not (0.0 < r < cutoff):
                continue
            y = harmonics(*v, l_max)
            ib = [bessel(((alpha + alpha) * r) * rk, l_max) for rk in rs]
            fc = (cos((r * PI) / cutoff) + 1.0) * 0.5
            sigma = -1.0 if weight_on and numbers[other] != numbers[i] else 1.0
            amp = (exp((-alpha * r) * r) * (((float(numbers[other]) * sigma) * 4.0) * PI)) * fc
            for n in range(n_max):
                for l in range(l_max + 1):
                    t = 0.0
                    for k in range(len(rs)):
                        t = t + ib[k][l] * g[n][k]
                    u = (t * amp) * sqrt(((root2 + root2) * PI) / sqrt(float((l + l) + 1)))
                    for m in range(-l, l + 1):
                        e = c[(n, l, m)]
                        e[0] = u * y[(l, m)][0] + e[0]
                        e[1] = u * y[(l, m)][1] + e[1]
        row = []
        for n in range(n_max):
            for n2 in range(n + 1):
                for l in range(l_max + 1):
                    p = 0.0
                    for m in range(-l, l + 1):
                        a, b = c[(n, l, m)], c[(n2, l, m)]
                        p = p + (a[0] * b[0] + a[1] * b[1])
                    row.append(p)
        out.append(row)
    return np.array(out)


# --- SO(4) ---------------------------------------------------------------------

def _fact(n):
    return tgamma(float(n) + 1.0)


def clebsch_gordan(j1, j2, j, m1, m2):
    aa, bb = 2 * m1 - j1, 2 * m2 - j2
    if (aa + bb + j) % 2:
        return 0.0
    M = _half(aa + bb + j)
    if M < 0 or M > j:
        return 0.0
    l, f, e = _half(j1 + j2 - j), _half(j1 - aa), m2
    g, h = _half(j - j2 + aa), _half(j - j1 - bb)
    total = 0.0
    for z in range(max(0, -g, -h), min(e, f, l) + 1):
        sign = 1.0 if z % 2 == 0 else -1.0
        total = total + sign / (_fact(h + z) * ((((_fact(z) * _fact(l - z)) * _fact(f - z))
                                                 * _fact(e - z)) * _fact(g + z)))
    delta = sqrt(((_fact(_half(j1 + j - j2)) * _fact(l)) * _fact(_half(j2 + j - j1)))
                 / _fact(_half(j1 + j2 + j) + 1))
    phi = (_fact(j - M) * ((((_fact(j1 - m1) * _fact(m1)) * _fact(m2)) * _fact(j2 - m2))
                           * _fact(M))) * float(j + 1)
    return sqrt(phi) * (delta * total)


def u_array(x, y, z, jmax, rc, rfac0, rmin0):
    """Layers as lists of rows of [re, im]."""
    u = [[[[0.0, 0.0] for _ in range(j + 1)] for _ in range(j + 1)] for j in range(jmax + 1)]
    r = sqrt((x * x + y * y) + z * z)
    u[0][0][0] = [1.0, 0.0]
    if r <= 1e-14:
        return u
    theta0 = ((r - rmin0) * (rfac0 * PI)) / (rc - rmin0)
    c0, s0 = cos(theta0), sin(theta0)
    ar, ai, br, bi = c0, (z * s0) / r, y * (s0 / r), x * (s0 / r)
    for j in range(1, jmax + 1):
        lay, prev = u[j], u[j - 1]
        for mb in range(j // 2 + 1):
            for ma in range(j):
                v = prev[mb][ma]
                J = sqrt(float(j - ma) / float(j - mb))
                K = sqrt(float(ma + 1) / float(j - mb))
                left = lay[mb][ma]
                left[0] = left[0] + ((ar * J) * v[0] - (ai * J) * v[1])
                left[1] = left[1] + ((ar * J) * v[1] + (ai * J) * v[0])
                right = lay[mb][ma + 1]
                right[0] = right[0] + ((br * (-K)) * v[0] - (bi * (-K)) * v[1])
                right[1] = right[1] + ((br * (-K)) * v[1] + (bi * (-K)) * v[0])
        for mb in range(j // 2 + 1):
            for ma in range(j + 1):
                re, im = lay[mb][ma]
                lay[j - mb][j - ma] = [re, -im] if (ma + mb) % 2 == 0 else [-re, im]
    return u


def so4_rows(numbers, positions, cell, kind=1, l_max=3, cutoff=3.5, normalize_u=False,
             weight_scale=1.0, twojmax=3, diagonal=3, rfac0=1.0, neighbor_weights=(), rmin0=0.0,
             rcutfac=1.0, neighbor_radii=()):
    jmax = max(twojmax, 0) if kind == 3 else 2 * l_max
    search = cutoff
    if kind == 3 and len(neighbor_radii):
        rho = max(neighbor_radii)
        search = (rho + rho) * rcutfac
    rows_of = neighbour_rows(numbers, positions, cell, search)
    tri = triples(jmax, diagonal, kind == 3)
    out = []
    for i, entries in enumerate(rows_of):
        w_self = float(numbers[i]) if kind == 1 else 1.0
        t = [[[[w_self if a == b else 0.0, 0.0] for a in range(j + 1)] for b in range(j + 1)]
             for j in range(jmax + 1)]
        for other, shift, v, d2 in entries:
            if other == i and shift == (0, 0, 0):
                continue
            r = sqrt(max(d2, 0.0))
            if r <= 1e-8:
                continue
            rc = ((neighbor_radii[other] + neighbor_radii[i]) * rcutfac if len(neighbor_radii)
                  else cutoff)
            if r > rc:
                continue
            u = u_array(*v, jmax, rc, rfac0, rmin0)
            f = 1.0 if r <= rmin0 else (cos(((r - rmin0) * PI) / (rc - rmin0)) + 1.0) * 0.5
            if kind == 1:
                weight = float(numbers[other])
            else:
                weight = neighbor_weights[other] if len(neighbor_weights) else weight_scale
            d = weight * f
            for j in range(jmax + 1):
                for mb in range(j + 1):
                    for ma in range(j + 1):
                        e, x = t[j][mb][ma], u[j][mb][ma]
                        e[0] = e[0] + d * x[0]
                        e[1] = e[1] + d * x[1]
        if normalize_u:
            for j in range(jmax + 1):
                scale = FOUR_PI / sqrt(float(j) + 1.0)
                for rowj in t[j]:
                    for e in rowj:
                        e[0], e[1] = e[0] * scale, e[1] * scale
        row = []
        for j1, j2, j in tri:
            if (j1 + j2 + j) % 2:
                row.append(0.0)
                continue
            z = {}
            for mb in range(j // 2 + 1):
                for ma in range(j + 1):
                    mb1min = max(0, _half(2 * mb + j1 - j - j2))
                    mb2max = _half(2 * (mb - mb1min) + j1 + j2 - j)
                    nb = min(j1, _half(j1 + j2 + 2 * mb - j)) - mb1min + 1
                    ma1min = max(0, _half(2 * ma + j1 - j - j2))
                    ma2max = _half(2 * (ma - ma1min) + j1 + j2 - j)
                    na = min(j1, _half(j1 + j2 + 2 * ma - j)) - ma1min + 1
                    zr = zi = 0.0
                    for ib in range(nb):
                        mb1, mb2 = mb1min + ib, mb2max - ib
                        sr = si = 0.0
                        for ia in range(na):
                            ma1, ma2 = ma1min + ia, ma2max - ia
                            P = clebsch_gordan(j1, j2, j, ma1, ma2)
                            u1, u2 = t[j1][mb1][ma1], t[j2][mb2][ma2]
                            sr = sr + (u2[0] * (P * u1[0]) - u2[1] * (P * u1[1]))
                            si = si + (u2[1] * (P * u1[0]) + u2[0] * (P * u1[1]))
                        C = clebsch_gordan(j1, j2, j, mb1, mb2)
                        zr = sr * C + zr
                        zi = si * C + zi
                    z[(mb, ma)] = (zr, zi)
            beta = 0.0
            for mb in range((j + 1) // 2):
                for ma in range(j + 1):
                    uu, zz = t[j][mb][ma], z[(mb, ma)]
                    beta = beta + (uu[0] * zz[0] + uu[1] * zz[1])
            if j % 2 == 0:
                mb = j // 2
                for ma in range(mb):
                    uu, zz = t[j][mb][ma], z[(mb, ma)]
                    beta = beta + (uu[0] * zz[0] + uu[1] * zz[1])
                uu, zz = t[j][mb][mb], z[(mb, mb)]
                beta = beta + ((uu[0] * 0.5) * zz[0] - (uu[1] * (-0.5)) * zz[1])
            row.append(beta + beta)
        out.append(row)
    return np.array(out)
