"""W = S^(-1/2) of an overlap matrix formed exactly (mpmath), rounded to
float64 once: the oracle of the nearly singular radial bases, and the W the
library takes where the float64 rotations lose it."""

import mpmath

DIGITS = 90


def float64_is_accurate(eigenvalues):
    """The library keeps its float64 W while the float64 eigenvalues span a
    condition number below 1e7 (or one of them is NaN)."""
    if not eigenvalues or any(x != x for x in eigenvalues):
        return True
    return min(eigenvalues) > max(eigenvalues) * 1e-7


def inverse_sqrt(s):
    """(S^(-1/2), the smallest eigenvalue) of an mpmath matrix at the working
    precision; S^(-1/2) is None when an eigenvalue is not positive."""
    e, q = mpmath.eigsy(s)
    if not min(e) > 0:
        return None, min(e)
    return q * mpmath.diag([1 / mpmath.sqrt(x) for x in e]) * q.T, min(e)


def exact_inverse_sqrt(entry, n):
    """(W as lists of floats, the smallest eigenvalue) of the n x n matrix
    whose (i, j) entry is entry(i, j), an mpmath number at DIGITS digits; W is
    None when an eigenvalue is not positive."""
    with mpmath.workdps(DIGITS):
        s = mpmath.matrix(n, n)
        for i in range(n):
            for j in range(i, n):
                s[i, j] = s[j, i] = entry(i, j)
        w, low = inverse_sqrt(s)
        if w is None:
            return None, low
        return [[float(w[i, j]) for j in range(n)] for i in range(n)], low
