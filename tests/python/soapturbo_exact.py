"""Exact SOAPTurbo rows in mpmath, for atoms in a box far larger than rcut_hard.

The radial integrals come from mpmath's quadrature, the scaled Bessel values
e^(-y) i_l(y) from hyp0f1 and S^(-1/2) from an eigendecomposition at the
working precision. Where the library's recurrences leave out the boundary term
of the power 0 at the upper end (the buffer region always, the inner region
when rcut_soft equals rcut_hard, the overlaps with the central Gaussian), that
term is propagated exactly as D(p+1) = (1 - c) D(p) + p q D(p-1), since the
recurrences define the values. Slow: a few atoms and functions only."""

import mpmath

from overlap_oracle import inverse_sqrt
from soapturbo_transcript import compress, compression_map

mp = mpmath.mp
DIGITS = 30


def _mpf(v):
    return mpmath.mpf(float(v)) if not isinstance(v, mpmath.mpf) else v


def _dropped(powers, dropped, shift, q):
    """D(p) for p = 0 .. powers: the error of leaving `dropped` out of J(1)."""
    d = [mpmath.mpf(0)] * (powers + 1)
    if powers >= 1:
        d[1] = -dropped
    for p in range(2, powers + 1):
        d[p] = (1 - shift) * d[p - 1] + (p - 1) * q * d[p - 2]
    return d


def _power_integrals(powers, a, b, centre, q):
    """J(p) = integral over [a, b] of (1 - y)^p exp(-(y - centre)^2 / (2 q))."""
    points = [a, centre, b] if a < centre < b else [a, b]
    return [mpmath.quad(lambda y: (1 - y) ** p * mpmath.exp(-(y - centre) ** 2 / (2 * q)), points)
            for p in range(powers + 1)]


def polynomial_pieces(o, s, r):
    """(A, B, C) before the amplitude and W: the normalised inner and buffer
    values of the k = n (or n - 1 with basis 1) polynomial functions and the
    buffer weight C (0 where the library drops the buffer)."""
    with mp.workdps(DIGITS):
        rc, n = _mpf(o.rcut_hard), o.alpha_max[s]
        k = n - 1 if o.basis == 1 else n
        x = _mpf(r) / rc
        sigma = x * _mpf(o.atom_sigma_r_scaling[s]) + _mpf(o.atom_sigma_r[s]) / rc
        q = sigma * sigma
        xs = _mpf(o.rcut_soft) / rc
        w = 1 - xs
        norm = [mpmath.sqrt(mpmath.mpf(1) / (2 * p + 1)) for p in range(k + 3)]
        J = _power_integrals(k + 2, mpmath.mpf(0), xs, x, q)
        if o.rcut_soft == o.rcut_hard:
            D = _dropped(k + 2, q * mpmath.exp(-(1 - x) ** 2 / (2 * q)), x, q)
            J = [j + d for j, d in zip(J, D)]
        A = [J[c + 3] / norm[c + 3] for c in range(k)]
        B, C = [mpmath.mpf(0)] * k, mpmath.mpf(0)
        if not (o.rcut_soft == o.rcut_hard or float(xs - x) >= 4 * float(sigma)):
            sf = w * w / (_mpf(o.nf) ** 2)
            C = mpmath.exp(-(xs - x) ** 2 / (2 * (sf + q)))
            qb = q * sf / (sf + q)
            mu = (sf * x + q * xs) / (sf + q)
            Jb = _power_integrals(k + 2, xs, mpmath.mpf(1), mu, qb)
            D = _dropped(k + 2, qb * mpmath.exp(-(1 - mu) ** 2 / (2 * qb)), mu, qb)
            B = [(Jb[c + 3] + D[c + 3]) / norm[c + 3] for c in range(k)]
        return A, B, C


def _gaussian_overlaps(n, sg):
    q = sg * sg
    J = _power_integrals(n + 1, mpmath.mpf(0), mpmath.mpf(1), mpmath.mpf(0), q)
    D = _dropped(n + 1, q * mpmath.exp(-1 / (2 * q)), mpmath.mpf(0), q)
    scale = mpmath.sqrt(2) / mpmath.sqrt(sg) / mpmath.pi ** 0.25
    v = [(J[c + 3] + D[c + 3]) / mpmath.sqrt(mpmath.mpf(1) / (2 * c + 7)) * scale for c in range(n - 1)]
    return v + [mpmath.mpf(1)]


def _basis(o, s):
    n, gaussian = o.alpha_max[s], o.basis == 1
    sg = _mpf(o.atom_sigma_r[s]) / _mpf(o.rcut_hard)
    k = n - 1 if gaussian else n
    S = mpmath.zeros(n, n)
    for i in range(k):
        for j in range(k):
            S[i, j] = 1 if i == j else mpmath.sqrt((2 * i + 7) * (2 * j + 7)) / (i + j + 7)
    if gaussian:
        v = _gaussian_overlaps(n, sg)
        for c in range(n):
            S[n - 1, c] = S[c, n - 1] = v[c]
    W = inverse_sqrt(S)[0]
    return dict(n=n, gaussian=gaussian, sigma=sg, W=W)


def _radial(b, o, s, r, centre):
    n, rc = b["n"], _mpf(o.rcut_hard)
    if not r < o.rcut_hard or (b["gaussian"] and centre):
        return [mpmath.mpf(0)] * n
    x = _mpf(r) / rc
    sigma = x * _mpf(o.atom_sigma_r_scaling[s]) + _mpf(o.atom_sigma_r[s]) / rc
    q = sigma * sigma
    amp = 1 / sigma
    if o.amplitude_scaling[s] != 0.0:
        u = 1 + 2 * x ** 3 - 3 * x ** 2
        if not u > 1e-10:
            return [mpmath.mpf(0)] * n
        amp *= u ** _mpf(o.amplitude_scaling[s])
    if centre:
        amp *= _mpf(o.central_weight[s])
    if o.radial_enhancement == 1:
        amp *= mpmath.sqrt(2 / mpmath.pi) * sigma + x
    elif o.radial_enhancement == 2:
        amp *= mpmath.sqrt(8 / mpmath.pi) * sigma * x + x * x + q
    A, B, C = polynomial_pieces(o, s, r)
    A, B = list(A), list(B)
    if b["gaussian"]:
        sg = b["sigma"]
        sq = mpmath.sqrt(sg * sg + q)
        A.append((mpmath.erf(sg / sigma * x / (mpmath.sqrt(2) * sq)) + 1)
                 * mpmath.exp(-x * x / (2 * sq * sq)) * mpmath.sqrt(mpmath.pi / 2) * sigma * sg / sq
                 * mpmath.sqrt(2 / sg) / mpmath.pi ** 0.25)
        B.append(mpmath.mpf(0))
    c = [(C * bj + aj) * amp for aj, bj in zip(A, B)]
    return [sum(b["W"][a, j] * c[j] for j in range(n)) * mpmath.sqrt(rc) for a in range(n)]


def scaled_bessel(l, y):
    """e^(-y) i_l(y) = e^(-y) y^l / (2l + 1)!! 0F1(; l + 3/2; y^2 / 4)."""
    y = _mpf(y)
    return mpmath.exp(-y) * y ** l / mpmath.fac2(2 * l + 1) * mpmath.hyp0f1(l + mpmath.mpf(3) / 2, y * y / 4)


def _angular(o, s, r, vector):
    r = _mpf(r)
    if r == 0:
        ct, phi = mpmath.mpf(1), mpmath.mpf(0)
    else:
        ct, phi = _mpf(vector[2]) / r, mpmath.atan2(_mpf(vector[1]), _mpf(vector[0]))
    st = r * _mpf(o.atom_sigma_t_scaling[s]) + _mpf(o.atom_sigma_t[s])
    ratio = _mpf(o.rcut_hard) ** 2 / st ** 2
    out = []
    for l in range(o.l_max + 1):
        I = scaled_bessel(l, (r / st) ** 2)
        for m in range(l + 1):
            norm = mpmath.sqrt((2 * l + 1) / (4 * mpmath.pi) * mpmath.factorial(l - m) / mpmath.factorial(l + m))
            P = mpmath.legenp(l, m, ct) if abs(ct) < 1 else (ct ** l if m == 0 else 0)
            out.append(P * norm * ratio * I * mpmath.expj(-m * phi))
    return out


def _centre_gaussian(b, o, s):
    sr, st, cw, rc = (_mpf(v) for v in (o.atom_sigma_r[s], o.atom_sigma_t[s], o.central_weight[s], o.rcut_hard))
    ak = 1
    if o.radial_enhancement == 1:
        ak = mpmath.sqrt(2 / mpmath.pi) * sr / rc
    elif o.radial_enhancement == 2:
        ak = sr * sr / (rc * rc)
    F = mpmath.pi ** 0.25 * mpmath.sqrt(4 * mpmath.pi) * ak * cw * mpmath.sqrt(sr / 2) * rc ** 3 / (st * st * sr)
    v = _gaussian_overlaps(b["n"], b["sigma"])
    return [sum(b["W"][a, j] * v[j] for j in range(b["n"])) * F for a in range(b["n"])]


def rows(o, numbers, positions):
    """Compressed, normalised rows (as mpf lists) of atoms that see one another
    directly (no periodic image within rcut_hard)."""
    with mp.workdps(DIGITS):
        columns = compression_map(o)
        index = {z: k for k, z in enumerate(o.species)}
        offsets = [0]
        for a in o.alpha_max:
            offsets.append(offsets[-1] + a)
        N, L = offsets[-1], o.l_max + 1
        n_lm = L * (L + 1) // 2
        bases = [_basis(o, s) for s in range(len(o.species))]
        out = []
        for t, zt in enumerate(numbers):
            s = index[zt]
            if o.central_species and zt not in o.central_species:
                out.append([mpmath.mpf(0)] * len(columns))
                continue
            coeff = [[mpmath.mpc(0)] * n_lm for _ in range(N)]

            def add(u, r, vector, centre):
                R = _radial(bases[u], o, u, r, centre)
                A = _angular(o, u, r, vector)
                for a in range(o.alpha_max[u]):
                    for p in range(n_lm):
                        coeff[offsets[u] + a][p] += A[p] * R[a] * 4 * mpmath.pi

            add(s, 0.0, (0.0, 0.0, 0.0), True)
            for j, zj in enumerate(numbers):
                if j == t:
                    continue
                d = [_mpf(positions[j][k]) - _mpf(positions[t][k]) for k in range(3)]
                r = mpmath.sqrt(d[0] ** 2 + d[1] ** 2 + d[2] ** 2)
                if r < o.rcut_hard:
                    add(index[zj], r, d, False)
            if o.basis == 1 and o.central_weight[s] != 0.0:
                for a, g in enumerate(_centre_gaussian(bases[s], o, s)):
                    coeff[offsets[s] + a][0] += g
            row = []
            for i in range(N):
                for j in range(i, N):
                    pair = mpmath.sqrt(2) if i != j else 1
                    for l in range(L):
                        total = mpmath.mpf(0)
                        for m in range(l + 1):
                            p = l * (l + 1) // 2 + m
                            total += (coeff[i][p] * mpmath.conj(coeff[j][p])).real * (1 if m == 0 else 2) * pair
                        row.append(total)
            row = compress(columns, row)
            norm = mpmath.sqrt(sum(v * v for v in row))
            out.append([v / (norm if norm >= 1e-5 else 1) for v in row])
        return out


def row_error(computed, exact):
    """Largest |computed - exact| of each row over the row's largest |exact|."""
    errors = []
    for got, want in zip(computed, exact):
        scale = max(abs(v) for v in want)
        errors.append(float(max(abs(mpmath.mpf(float(g)) - v) for g, v in zip(got, want)) / scale) if scale else 0.0)
    return errors
