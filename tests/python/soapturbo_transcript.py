"""The SOAPTurbo formulas transcribed in plain Python floats, operation by
operation in the library's order of evaluation, so that rows can be compared
bit for bit. Python floats are IEEE doubles without fused multiply-adds, and
math calls the same C library as the extension.

Only structures in which every atom has at most one neighbour within
rcut_hard are handled (a pair far from its periodic images): the order of
summation over neighbours then does not arise."""

import functools
import math

import mpmath

from overlap_oracle import exact_inverse_sqrt, float64_is_accurate

PI = 3.141592653589793
HALF_PI = 1.5707963267948966
FOUR_PI = 12.566370614359172
SQRT2 = 1.4142135623730951


def inverse_sqrt(S, exact=None):
    """S^(-1/2) by classical Jacobi rotations; where their eigenvalues show W
    inaccurate, W of exact() (an exactly formed S) instead."""
    n = len(S)
    A = [row[:] for row in S]
    V = [[1.0 if i == j else 0.0 for j in range(n)] for i in range(n)]
    for _ in range(50 * n * n):
        largest, p, q = 0.0, 0, 1
        for j in range(n - 1):
            for k in range(j + 1, n):
                if abs(A[j][k]) > largest:
                    largest, p, q = abs(A[j][k]), j, k
        if largest <= 1e-14:
            break
        apq, app, aqq = A[p][q], A[p][p], A[q][q]
        theta = math.atan2(apq + apq, aqq - app) * 0.5
        c, s = math.cos(theta), math.sin(theta)
        t = ((s + s) * c) * apq
        A[p][p] = ((c * c) * app - t) + (s * s) * aqq
        A[q][q] = (t + (s * s) * app) + (c * c) * aqq
        A[p][q] = A[q][p] = 0.0
        for k in range(n):
            if k in (p, q):
                continue
            a, b = A[k][p], A[k][q]
            A[p][k] = A[k][p] = a * c - b * s
            A[q][k] = A[k][q] = a * s + b * c
        for l in range(n):
            a, b = V[l][p], V[l][q]
            V[l][p] = a * c - b * s
            V[l][q] = a * s + b * c
    lam = [A[k][k] for k in range(n)]
    if exact is not None and not float64_is_accurate(lam):
        W, smallest = exact()
        assert smallest > 2.220446049250313e-16
        return W
    order = sorted(range(n), key=lambda k: lam[k])
    W = [[0.0] * n for _ in range(n)]
    for i in range(n):
        for j in range(n):
            total = 0.0
            for m in order:
                assert lam[m] > 2.220446049250313e-16
                total += (V[i][m] * V[j][m]) / math.sqrt(lam[m])
            W[i][j] = total
    return W


def gaussian_overlaps(n, sg):
    v = [0.0] * n
    v[n - 1] = 1.0
    q, h, g, f = sg * sg, 1.0, math.sqrt(1.0), 0.0
    e = (math.erf(1.0 / (math.sqrt(2.0) * sg)) * (math.sqrt(HALF_PI) * sg)) / g
    for i in range(-1, n):
        mi = math.sqrt(1.0 / (2 * i + 5))
        o = ((i + 1) * q * h / mi) * f + (g / mi) * e - q / mi
        if i > 0:
            v[i - 1] = o * math.sqrt(2.0) / math.sqrt(sg) / math.pow(PI, 0.25)
        h, g, f, e = g, mi, e, o
    return v


def radial_basis(o, s):
    n, gaussian = o.alpha_max[s], o.basis == 1
    sigma = o.atom_sigma_r[s] / o.rcut_hard
    S = [[0.0] * n for _ in range(n)]
    k = n - 1 if gaussian else n
    for i in range(k):
        for j in range(i, k):
            S[i][j] = S[j][i] = 1.0 if i == j else math.sqrt(float((2 * i + 7) * (2 * j + 7))) / float(i + j + 7)
    if gaussian:
        v = gaussian_overlaps(n, sigma)
        for c in range(n):
            S[n - 1][c] = S[c][n - 1] = v[c]
    return dict(n=n, gaussian=gaussian, sigma=sigma,
                W=inverse_sqrt(S, lambda: exact_overlap_inverse_sqrt(n, gaussian, sigma)))


@functools.lru_cache(maxsize=None)
def exact_overlap_inverse_sqrt(n, gaussian, sg):
    """W and the smallest eigenvalue of S formed exactly: the same entries and
    the same Gaussian recurrence in mpmath."""
    mp = mpmath
    with mp.workdps(90):
        sg = mp.mpf(sg)
        k = n - 1 if gaussian else n
        v = [mp.mpf(0)] * n
        v[n - 1] = mp.mpf(1)
        if gaussian:
            q, h, g, f = sg * sg, mp.mpf(1), mp.mpf(1), mp.mpf(0)
            e = mp.erf(1 / (mp.sqrt(2) * sg)) * mp.sqrt(mp.pi / 2) * sg
            for i in range(-1, n):
                mi = mp.sqrt(mp.mpf(1) / (2 * i + 5))
                o = ((i + 1) * q * h / mi) * f + (g / mi) * e - q / mi
                if i > 0:
                    v[i - 1] = o * mp.sqrt(2) / mp.sqrt(sg) / mp.pi ** 0.25
                h, g, f, e = g, mi, e, o

        def entry(i, j):
            if gaussian and j == n - 1:
                return v[i]
            return mp.mpf(1) if i == j else mp.sqrt((2 * i + 7) * (2 * j + 7)) / mp.mpf(i + j + 7)
        return exact_inverse_sqrt(entry, n)


def _recurrence(k, q, shift, e, t, w, E0, sign):
    out = []
    h, g, f = 1.0, 1.0, 0.0
    for i in range(-1, k + 1):
        t = t * w
        mi = math.sqrt(1.0 / (2 * i + 5))
        if sign > 0:
            o = ((i + 1) * q * h / mi) * f - ((shift - 1.0) * g / mi) * e + t / mi - E0 / mi
        else:
            o = ((i + 1) * q * h / mi) * f - ((shift - 1.0) * g / mi) * e - t / mi
        if i > 0:
            out.append(o)
        h, g, f, e = g, mi, e, o
    return out


GAUSS_LEGENDRE_20 = (
    (0.07652652113349734, 0.15275338713072584), (0.22778585114164507, 0.14917298647260374),
    (0.37370608871541955, 0.14209610931838204), (0.5108670019508271, 0.13168863844917664),
    (0.636053680726515, 0.11819453196151841), (0.7463319064601508, 0.10193011981724044),
    (0.8391169718222188, 0.08327674157670475), (0.912234428251326, 0.06267204833410907),
    (0.9639719272779138, 0.04060142980038694), (0.9931285991850949, 0.017614007139152118),
)


def _inner_quadrature(k, x, q, xs):
    """The inner integrals of a wide Gaussian (k q above 0.5, xs below 1)."""
    half = 0.5 * xs
    A = [0.0] * k
    for node, weight in GAUSS_LEGENDRE_20:
        for t in (-node, node):
            y = half * (1.0 + t)
            u = 1.0 - y
            v = weight * math.exp(((y - x) * -0.5 * (y - x)) / q) * (u * u * u)
            for c in range(k):
                A[c] += v
                v = v * u
    return [A[c] * half / math.sqrt(1.0 / (2 * (c + 1) + 5)) for c in range(k)]


def radial_coefficients(b, o, s, r, centre):
    n, rc = b["n"], o.rcut_hard
    R = [0.0] * n
    if not r < rc or (b["gaussian"] and centre):
        return R
    x = r / rc
    sigma = x * o.atom_sigma_r_scaling[s] + o.atom_sigma_r[s] / rc
    q = sigma * sigma
    amp = 1.0 / sigma
    if o.amplitude_scaling[s] != 0.0:
        u = ((x + x) * x * x + 1.0) - (x * 3.0 * x)
        if not u > 1e-10:
            return R
        amp = amp * math.pow(u, o.amplitude_scaling[s])
    if centre:
        amp = amp * o.central_weight[s]
    if o.radial_enhancement == 1:
        amp = (math.sqrt(0.6366197723675814) * sigma + x) * amp
    elif o.radial_enhancement == 2:
        amp = (math.sqrt(2.5464790894703255) * sigma * x + (x * x + q)) * amp
    if amp == 0.0:
        return R
    k = n - 1 if b["gaussian"] else n
    A, B = [0.0] * n, [0.0] * n
    xs = o.rcut_soft / rc
    w = 1.0 - xs
    e = (math.erf((xs - x) / (math.sqrt(2.0) * sigma)) - math.erf(-x / (math.sqrt(2.0) * sigma))) * \
        (math.sqrt(HALF_PI) * sigma) / math.sqrt(1.0)
    t = 0.0 if xs == 1.0 else math.exp(((xs - x) * -0.5 * (xs - x)) / q) * (q / w)
    E0 = math.exp((x * -0.5 * x) / q) * q
    if xs != 1.0 and k * q > 0.5:
        A[:k] = _inner_quadrature(k, x, q, xs)
    else:
        A[:k] = _recurrence(k, q, x, e, t, w, E0, +1)
    C = 0.0
    if not (xs == 1.0 or xs - x >= 4.0 * sigma):
        sf = w * w / (o.nf * o.nf)
        C = math.exp(((xs - x) * -0.5 * (xs - x)) / (sf + q))
    if C != 0.0:
        sf = w * w / (o.nf * o.nf)
        D = sf + q
        sb = sigma * w / o.nf / math.sqrt(D)
        qb = sb * sb
        mu = (sf * x + q * xs) / D
        e = (math.erf((1.0 - mu) / (math.sqrt(2.0) * sb)) - math.erf((xs - mu) / (math.sqrt(2.0) * sb))) * \
            (math.sqrt(HALF_PI) * sb) / math.sqrt(1.0)
        t = math.exp(((xs - mu) * -0.5 * (xs - mu)) / qb) * (qb / w)
        B[:k] = _recurrence(k, qb, mu, e, t, w, 0.0, -1)
    if b["gaussian"]:
        sg = b["sigma"]
        sq = math.sqrt(sg * sg + q)
        A[n - 1] = (math.erf(sg / sigma * x / (math.sqrt(2.0) * sq)) + 1.0) * \
            (math.exp((x * -0.5 * x) / (sq * sq)) * math.sqrt(HALF_PI) * sigma * sg / sq) * \
            math.sqrt(2.0 / sg) / math.pow(PI, 0.25)
    c = [(C * B[j] + A[j]) * amp for j in range(n)]
    for a in range(n):
        total = 0.0
        for j in range(n):
            total += b["W"][a][j] * c[j]
        R[a] = total * math.sqrt(rc)
    return R


def centre_gaussian(b, o, s):
    n = b["n"]
    v = gaussian_overlaps(n, b["sigma"])
    sr, st, cw, rc = o.atom_sigma_r[s], o.atom_sigma_t[s], o.central_weight[s], o.rcut_hard
    ak = 1.0
    if o.radial_enhancement == 1:
        ak = math.sqrt(0.6366197723675814) * sr / rc
    elif o.radial_enhancement == 2:
        ak = sr * sr / (rc * rc)
    F = math.pow(PI, 0.25) * (math.sqrt(FOUR_PI) * (ak * cw)) * math.sqrt(sr * 0.5) * math.pow(rc, 3.0) / (st * st * sr)
    out = []
    for a in range(n):
        total = 0.0
        for j in range(n):
            total += b["W"][a][j] * v[j]
        out.append(total * F)
    return out


def legendre(l, m, x):
    b = math.sqrt(max(1.0 - x * x, 0.0))
    pmm = 1.0
    for i in range(1, m + 1):
        pmm = pmm * (-(2 * i - 1) * b)
    if l == m:
        return pmm
    p1 = (2 * m + 1) * x * pmm
    if l == m + 1:
        return p1
    p2 = pmm
    for j in range(m + 2, l + 1):
        p2, p1 = p1, ((2 * j - 1) * x * p1 - (j + m - 1) * p2) / (j - m)
    return p1


def scaled_bessel(lmax, z):
    y = z * z
    d = [1.0]
    for i in range(1, lmax + 1):
        d.append((2 * i + 1) * d[i - 1])
    I0, I1 = 1.0, 0.0
    if z > 0.0 and y < 1.0:
        I0 = -math.expm1(-2.0 * y) / (2.0 * y)
        yy, term, series = y * y, y / 3.0, 0.0
        for k in range(10):
            series += term
            term = term * yy / (2.0 * (k + 1) * (2 * k + 5))
        I1 = math.exp(-y) * series
    elif z > 0.0:
        E = math.exp(-2.0 * y)
        I0 = abs((1.0 - E) / (2.0 * y))
        I1 = abs((y - 1.0 + E * (y + 1.0)) / (2.0 * y * y))
    out = [1.0 - y if z < 1e-7 else I0]
    if lmax >= 1:
        out.append((y - y * y) / d[1] if y / 1000.0 < 1e-7 else I1)
    p2, p1 = I0, I1
    for j in range(2, lmax + 1):
        t = y * y if j == 2 else math.pow(y, j)
        value = t / d[j] if t / d[j] * j < 1e-7 else abs(p2 - (2 * j - 1) / y * p1)
        out.append(value)
        p2, p1 = p1, value
    return out


def angular_coefficients(o, s, r, v):
    n_lm = (o.l_max + 1) * (o.l_max + 2) // 2
    if not r < o.rcut_hard:
        return [(0.0, 0.0)] * n_lm
    ct, phi = 1.0, 0.0
    if r >= 1e-14:
        ct = min(max(v[2] / r, -1.0), 1.0)
        phi = math.atan2(v[1], v[0])
    st = r * o.atom_sigma_t_scaling[s] + o.atom_sigma_t[s]
    I = scaled_bessel(o.l_max, r / st)
    ratio = (o.rcut_hard * o.rcut_hard) / (st * st)
    out = []
    for l in range(o.l_max + 1):
        lower = 1.0
        for k in range(1, l + 1):
            lower = lower * k
        for m in range(l + 1):
            if m > 0:
                lower = lower / (l - m + 1)
            upper = 1.0
            for k in range(1, l + m + 1):
                upper = upper * k
            norm = math.sqrt(((2 * l + 1) / FOUR_PI) * lower / upper)
            value = legendre(l, m, ct) * (norm * ratio) * I[l]
            out.append((math.cos(-phi * m) * value, math.sin(-phi * m) * value))
    return out


def compression_map(o):
    """Per output column, the (source, weight) pairs in the order appended."""
    c = o.compression.lower()
    c = "" if c in ("none", "off") else c
    N, L = sum(o.alpha_max), o.l_max + 1
    triples = [(i, j, l) for i in range(N) for j in range(i, N) for l in range(L)]
    if c == "":
        return [[(g, 1.0)] for g in range(len(triples))]
    if c == "trivial":
        starts = [sum(o.alpha_max[:s]) for s in range(len(o.alpha_max))]
        return [[(src, 1.0)] for src, (i, j, l) in enumerate(triples) if i in starts or j in starts]
    x, y = c[0], c[2]
    a, A = o.alpha_max[0], len(o.alpha_max)
    dx, ex = (a if x > "0" else 1), (a if x == "2" else 1)
    dy, ey = (A if y > "0" else 1), (A if y == "2" else 1)
    m = dx * dy
    p = lambda k: ((k // a) % dy) * dx + (k % a) % dx
    q = lambda k: ((k // a) % ey) * ex + (k % a) % ex
    if x != "1" and y != "1":
        columns = [[] for _ in range(L * m * (m + 1) // 2)]
        for src, (i, j, l) in enumerate(triples):
            lo, hi = min(p(i), p(j)), max(p(i), p(j))
            w = SQRT2 if i != j and p(i) == p(j) else 1.0
            columns[L * (lo * (2 * m - lo + 1) // 2 + hi - lo) + l].append((src, w))
        return columns
    columns = [[] for _ in range(L * ey * dy * ex * dx)]
    for src, (i, j, l) in enumerate(triples):
        G = p(i) * ex * ey + q(j)
        H = p(j) * ex * ey + q(i)
        if i == j:
            columns[L * G + l].append((src, 1.0))
        elif H == G:
            columns[L * G + l].append((src, SQRT2))
        else:
            columns[L * G + l].append((src, 1.0 / SQRT2))
            columns[L * H + l].append((src, 1.0 / SQRT2))
    return columns


def compress(columns, spectrum):
    out = []
    for entries in columns:
        total = 0.0
        for src, w in entries:
            total += spectrum[src] * w
        out.append(total)
    return out


def rows(o, numbers, positions):
    """Compressed, normalised rows; each atom has at most one neighbour."""
    columns = compression_map(o)
    S = len(o.species)
    index = {z: k for k, z in reversed(list(enumerate(o.species)))}
    offsets = [0]
    for a in o.alpha_max:
        offsets.append(offsets[-1] + a)
    N, L = offsets[-1], o.l_max + 1
    n_lm = L * (L + 1) // 2
    bases = [radial_basis(o, s) for s in range(S)]
    central = [not o.central_species or o.species[s] in o.central_species for s in range(S)]
    out = []
    for t, zt in enumerate(numbers):
        s = index[zt]
        if not central[s]:
            out.append([0.0] * len(columns))
            continue
        re = [[0.0] * n_lm for _ in range(N)]
        im = [[0.0] * n_lm for _ in range(N)]

        def add(u, r, vector, centre):
            R = radial_coefficients(bases[u], o, u, r, centre)
            A = angular_coefficients(o, u, r, vector)
            for a in range(o.alpha_max[u]):
                weight = R[a] * FOUR_PI
                for p in range(n_lm):
                    re[offsets[u] + a][p] += A[p][0] * weight
                    im[offsets[u] + a][p] += A[p][1] * weight

        add(s, 0.0, (0.0, 0.0, 0.0), True)
        partners = 0
        for j, zj in enumerate(numbers):
            if j == t:
                continue
            d = [positions[j][k] - positions[t][k] for k in range(3)]
            d2 = (d[0] * d[0] + d[1] * d[1]) + d[2] * d[2]
            if d2 <= o.rcut_hard * o.rcut_hard:
                partners += 1
                add(index[zj], math.sqrt(max(d2, 0.0)), d, False)
        assert partners <= 1, "the transcription sums over one neighbour at most"
        if o.basis == 1 and o.central_weight[s] != 0.0:
            for a, g in enumerate(centre_gaussian(bases[s], o, s)):
                re[offsets[s] + a][0] += g
        row = []
        for i in range(N):
            for j in range(i, N):
                pair = SQRT2 if i != j else 1.0
                for l in range(L):
                    total = 0.0
                    for m in range(l + 1):
                        p = l * (l + 1) // 2 + m
                        total += (re[i][p] * re[j][p] + im[i][p] * im[j][p]) * ((1.0 if m == 0 else 2.0) * pair)
                    row.append(total)
        row = compress(columns, row)
        squares = 0.0
        for value in row:
            squares += value * value
        norm = math.sqrt(squares)
        divisor = 1.0 if norm < 1e-5 else norm
        out.append([value / divisor for value in row])
    return out
