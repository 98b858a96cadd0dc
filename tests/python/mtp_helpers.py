"""Batches, MLIP-2 potential files and plain-Python reference values for the
moment-tensor tests and benchmark."""

import math

import numpy as np

from batches import batch_dict, periodic_neighbours, random_structure, rotation  # noqa: F401





# --- MLIP-2 files ----------------------------------------------------------

def invariant_recipe(funcs_count):
    """Basic rows, product rows and mapping of rotation-invariant moments.

    Per radial function mu: the rank-0 moment, the squared norm of the rank-1
    moment and the squared Frobenius norm of the rank-2 moment.
    """
    basic, times, mapping = [], [], []
    for mu in range(funcs_count):
        start = len(basic)
        basic += [(mu, 0, 0, 0), (mu, 1, 0, 0), (mu, 0, 1, 0), (mu, 0, 0, 1),
                  (mu, 2, 0, 0), (mu, 0, 2, 0), (mu, 0, 0, 2),
                  (mu, 1, 1, 0), (mu, 1, 0, 1), (mu, 0, 1, 1)]
        mapping.append(start)
    count = len(basic)
    for mu in range(funcs_count):
        start = 10 * mu
        vec, mat = count, count + 1
        count += 2
        times += [(start + 1, start + 1, 1, vec), (start + 2, start + 2, 1, vec),
                  (start + 3, start + 3, 1, vec)]
        times += [(start + q, start + q, 1, mat) for q in (4, 5, 6)]
        times += [(start + q, start + q, 2, mat) for q in (7, 8, 9)]
        mapping += [vec, mat]
    return basic, times, mapping, count


def mlip2_text(species_count=1, radial_basis_type="RBChebyshev", min_dist=0.5, max_dist=4.0,
               basis_size=3, funcs_count=2, coeffs=None, basic=None, times=None,
               mapping=None, moments_count=None, name="test", scaling=None,
               tag="", basis_scaling=None, newline="\n"):
    """The text of an MLIP-2 potential; `coeffs[(i, j)]` is a list of
    funcs_count lists of basis_size values (default: a fixed pattern)."""
    if basic is None:
        basic, times, mapping, moments_count = invariant_recipe(funcs_count)
    if moments_count is None:
        moments_count = max([len(basic)] + [r[3] + 1 for r in times])
    lines = ["MTP", "version = 1.1.0"]
    if name is not None:
        lines.append(f"potential_name = {name}")
    if scaling is not None:
        lines.append(f"scaling = {scaling!r}")
    lines.append(f"species_count = {species_count}")
    if tag is not None:
        lines.append(f"potential_tag = {tag}")
    lines.append(f"radial_basis_type = {radial_basis_type}")
    if basis_scaling is not None:
        lines.append(f"\tscaling = {basis_scaling!r}")
    lines += [f"\tmin_dist = {min_dist!r}", f"\tmax_dist = {max_dist!r}",
              f"\tradial_basis_size = {basis_size}", f"\tradial_funcs_count = {funcs_count}",
              "\tradial_coeffs"]
    for i in range(species_count):
        for j in range(species_count):
            lines.append(f"\t\t{i}-{j}")
            block = coeffs[(i, j)] if coeffs else default_coeffs(i, j, funcs_count, basis_size)
            for row in block:
                lines.append("\t\t\t{" + ", ".join(repr(float(v)) for v in row) + "}")
    lines.append(f"alpha_moments_count = {moments_count}")
    lines.append(f"alpha_index_basic_count = {len(basic)}")
    lines.append("alpha_index_basic = {" + ", ".join(
        "{" + ", ".join(str(v) for v in row) + "}" for row in basic) + "}")
    lines.append(f"alpha_index_times_count = {len(times)}")
    lines.append("alpha_index_times = {" + ", ".join(
        "{" + ", ".join(str(v) for v in row) + "}" for row in times) + "}")
    lines.append(f"alpha_scalar_moments = {len(mapping)}")
    lines.append("alpha_moment_mapping = {" + ", ".join(str(v) for v in mapping) + "}")
    return newline.join(lines) + newline


def default_coeffs(i, j, funcs_count, basis_size):
    return [[round(0.1 * (1 + i + 2 * j) + 0.05 * mu - 0.03 * k + 0.02 * k * k, 6)
             for k in range(basis_size)] for mu in range(funcs_count)]


def parse_coeffs(text):
    """Reads back the coefficient blocks that mlip2_text wrote (for the reference)."""
    out, key = {}, None
    for line in text.splitlines():
        s = line.strip()
        if len(s) >= 3 and s[0].isdigit() and "-" in s and "=" not in s:
            key = tuple(int(v) for v in s.split("-"))
            out[key] = []
        elif s.startswith("{") and key is not None and "alpha" not in s:
            out[key].append([float(v) for v in s.strip("{}").split(",")])
        elif s.startswith("alpha"):
            key = None
    return out


# --- reference values ------------------------------------------------------

def neighbors(positions, cell, i, cutoff):
    """(j, vector) for every image of every atom within cutoff of atom i,
    other than i itself with zero shift."""
    return [(j, v) for j, _, v, _ in periodic_neighbours(positions, cell, i, cutoff, skip_self=True)]


def native_reference(numbers, positions, cell, species, min_dist, max_dist, basis_size,
                     funcs_count, max_rank):
    """Rows of the native descriptor from its closed form: with J the radial
    weight of a channel, the even traces equal the rank-0 sums and the rank-L
    contraction of channels a and b is sum_n sum_m J_a(n) J_b(m) (u_n . u_m)^L."""
    S, P, B = len(species), funcs_count, basis_size
    t = S * P * B
    rows = []
    for i in range(len(numbers)):
        weights, units = [], []
        for j, v in neighbors(positions, cell, i, max_dist):
            d = math.sqrt(v @ v)
            if not (d > 0.0) or d < min_dist or d > max_dist:
                continue
            h = (d - min_dist) / (max_dist - min_dist)
            fc = (math.cos(h * math.pi) + 1.0) * 0.5
            a = 2.0 * h - 1.0
            cheb = [1.0, a]
            while len(cheb) < B:
                cheb.append(2.0 * a * cheb[-1] - cheb[-2])
            J = np.zeros(t)
            ns = species.index(numbers[j])
            for p in range(P):
                for n in range(B):
                    J[ns * P * B + p * B + n] = fc * fc * h ** p * cheb[n]
            weights.append(J)
            units.append(v / d)
        W = np.array(weights).reshape(-1, t)
        U = np.array(units).reshape(-1, 3)
        row = []
        for ch in range(t):
            row += [W[:, ch].sum()] * (max_rank // 2 + 1)
        G = U @ U.T
        for L in range(max_rank + 1):
            M = W.T @ (G ** L) @ W
            row += [M[a, b] for a in range(t) for b in range(a, t)]
        rows.append(row)
    return np.array(rows)


def mlip2_reference(numbers, positions, cell, species, text):
    """Rows of an MLIP-2 potential written by mlip2_text, from its definition."""
    words = text.replace("{", " { ").replace("}", " } ").replace(",", " ").split()

    def value(key):
        return words[words.index(key) + 2]

    def table(key):
        k = words.index(key) + 2
        depth, vals = 0, []
        while True:
            w = words[k]
            k += 1
            if w == "{":
                depth += 1
            elif w == "}":
                depth -= 1
                if depth == 0:
                    return vals
            else:
                vals.append(int(w))

    S = int(value("species_count"))
    rbt = value("radial_basis_type")
    lo, hi = float(value("min_dist")), float(value("max_dist"))
    B = int(value("radial_basis_size"))
    scaling = 1.0
    for k, w in enumerate(words):
        if w == "scaling":
            scaling *= float(words[k + 2])
    count = int(value("alpha_moments_count"))
    basic = np.array(table("alpha_index_basic")).reshape(-1, 4)
    times = np.array(table("alpha_index_times"), dtype=int).reshape(-1, 4)
    mapping = table("alpha_moment_mapping")
    coeffs = parse_coeffs(text)
    rows = []
    for i in range(len(numbers)):
        moment = np.zeros(count)
        cs = species.index(numbers[i])
        for j, v in neighbors(positions, cell, i, hi):
            d = math.sqrt(v @ v)
            if not d > 0.0:
                continue
            r = max(lo, d) if rbt == "RBChebyshev_repuls" else d
            a = (2.0 * r - (lo + hi)) / (hi - lo)
            q = [(r - hi) ** 2, a * (r - hi) ** 2]
            while len(q) < B:
                q.append(2.0 * a * q[-1] - q[-2])
            q = np.array(q[:B]) * scaling
            f = np.array(coeffs[(cs, species.index(numbers[j]))]) @ q
            u = v / d
            for k, (mu, x, y, z) in enumerate(basic):
                moment[k] += f[mu] * u[0] ** x * u[1] ** y * u[2] ** z
        for a, b, m, k in times:
            moment[k] += m * moment[a] * moment[b]
        rows.append([1.0] + [moment[k] for k in mapping])
    return np.array(rows)
