"""From ASE structures to a fitted energy model.

Builds rattled and strained Cu-Ni cells with ASE, gives them a toy energy (a
Morse pair sum computed with NumPy), turns the list of `Atoms` into the five
batch arrays, averages the per-atom SOAP rows of each structure into one row
and fits the energy per atom by ridge regression on standardised columns.

It then shows a pitfall of standardising: a global MBTR row of distances has
columns below the shortest bond that only Gaussian tails reach. Such a column is
carried by the one or two training cells with the shortest bonds, so a test
structure with a slightly shorter bond puts values thousands of standard
deviations out on it and the linear model blows up. Dropping the columns in
which some training value lies more than 8 standard deviations from the
column's mean mends it; the rule reads each column against its own spread, so
it keeps the SOAP columns, whose sizes span many orders of magnitude.

    python examples/ase_regression.py
"""

import itertools
import math

import ase.build
import numpy as np

import _tovarin

SPECIES = [28, 29]  # Ni, Cu
# Morse parameters (well depth in eV, stiffness in 1/A, bond length in A) of each pair.
MORSE = {(28, 28): (0.42, 1.50, 2.49), (28, 29): (0.40, 1.45, 2.52), (29, 29): (0.35, 1.40, 2.55)}
ENERGY_CUTOFF = 5.0


def alloy_cell(rng, rattle, strain=0.03):
    """A 32-atom fcc Cu-Ni cell of random composition, strained and rattled."""
    atoms = ase.build.bulk("Cu", "fcc", a=3.6, cubic=True).repeat(2)
    atoms.numbers[rng.random(len(atoms)) < rng.uniform(0.2, 0.8)] = 28
    eps = rng.uniform(-strain, strain, (3, 3))
    atoms.set_cell(atoms.cell.array @ (np.eye(3) + 0.5 * (eps + eps.T)), scale_atoms=True)
    atoms.rattle(stdev=rattle, seed=int(rng.integers(2**31)))
    return atoms


def morse_energy(atoms):
    """Sum over pairs of D ((1 - exp(-a (r - r0)))^2 - 1) fc(r), fc a cosine cutoff."""
    numbers, positions, cell = atoms.numbers, atoms.positions, atoms.cell.array
    # Images out to the cutoff: enough lattice shifts along each cell vector.
    widths = 1.0 / np.linalg.norm(np.linalg.inv(cell), axis=0)
    reach = [range(-n, n + 1) for n in np.ceil(ENERGY_CUTOFF / widths).astype(int)]
    shifts = np.array(list(itertools.product(*reach)), dtype=float) @ cell
    vectors = positions[None, :, None] + shifts[None, None] - positions[:, None, None]
    r = np.linalg.norm(vectors, axis=-1)
    depth, stiffness, length = (np.empty(r.shape[:2]) for _ in range(3))
    for (a, b), params in MORSE.items():
        pair = (numbers[:, None] == a) & (numbers[None, :] == b)
        for table, value in zip((depth, stiffness, length), params):
            table[pair | pair.T] = value
    inside = (r > 0.0) & (r < ENERGY_CUTOFF)
    morse = depth[..., None] * ((1.0 - np.exp(-stiffness[..., None] * (r - length[..., None]))) ** 2 - 1.0)
    fc = 0.5 * (np.cos(np.pi * r / ENERGY_CUTOFF) + 1.0)
    return 0.5 * np.sum(np.where(inside, morse * fc, 0.0))


def batch_arrays(structures):
    """The five batch arrays of a list of ASE Atoms; ASE's dtypes (int64 numbers,
    bool periodic flags) are passed as they are."""
    numbers = np.concatenate([a.numbers for a in structures])
    positions = np.concatenate([a.positions for a in structures])
    cells = np.array([a.cell.array for a in structures])
    pbc = np.array([a.pbc for a in structures])
    offsets = np.cumsum([0] + [len(a) for a in structures])
    return numbers, positions, cells, pbc, offsets


def soap_calculator():
    """Per-atom SOAP rows on an orthonormal radial basis, the densities fading to 0 at r_cut."""
    o = _tovarin.SoapOptions()
    o.species, o.species_weights = SPECIES, [1.0, 1.0]
    o.n_max, o.l_max, o.r_cut, o.sigma = 6, 3, 5.0, 0.4
    # Gaussians r^l exp(-alpha r^2) of widths r_cut/n_max .. r_cut, the same for every l.
    alpha = 1.0 / (2.0 * np.linspace(o.r_cut / o.n_max, o.r_cut, o.n_max) ** 2)
    o.alphas = np.tile(alpha, o.l_max + 1).tolist()  # entry l*n_max + n
    # Per l, betas = S^(-1/2) of the overlaps S_nm = integral of r^2 r^2l exp(-(alpha_n + alpha_m) r^2)
    # over r from 0 to infinity: the functions the rows are made of are orthonormal.
    betas = []
    for l in range(o.l_max + 1):
        s = math.gamma(l + 1.5) / (2.0 * np.add.outer(alpha, alpha) ** (l + 1.5))
        w, v = np.linalg.eigh(s)
        betas.append((v / np.sqrt(w)) @ v.T)  # row: output function, column: Gaussian n
    o.betas = np.concatenate(betas).ravel().tolist()  # entry (l*n_max + n_out)*n_max + n
    # Each neighbour's density weighted by (1 + 2b^3 - 3b^2)^2, b = r/r_cut: smooth at the edge.
    o.weighting_has_function, o.weighting_function = True, 1
    o.weighting_r0, o.weighting_m = o.r_cut, 2.0
    o.inner_average = False  # one row per atom
    return _tovarin.SoapCalculator(o)


def structure_rows(per_atom_rows, offsets):
    """One row per structure: the mean of its atoms' rows."""
    return np.add.reduceat(per_atom_rows, offsets[:-1], axis=0) / np.diff(offsets)[:, None]


def mbtr_rows(arrays):
    """Global MBTR of distances (geometry 1), exponential weighting, per atom."""
    return _tovarin.compute_mbtr(*arrays, species=SPECIES, geometry=1, weighting=1,
                                 normalization=2, grid_min=0.0, grid_max=6.0,
                                 grid_sigma=0.1, grid_n=60)


def ridge_fit(x_train, y_train, x_test, keep, penalty=1e-6):
    """Ridge regression on the kept columns, standardised by the training set;
    returns the predictions for x_test."""
    mean, std = x_train[:, keep].mean(axis=0), x_train[:, keep].std(axis=0)
    z_train, z_test = (x_train[:, keep] - mean) / std, (x_test[:, keep] - mean) / std
    gram = z_train.T @ z_train + penalty * len(z_train) * np.eye(z_train.shape[1])
    weights = np.linalg.solve(gram, z_train.T @ (y_train - y_train.mean()))
    return z_test @ weights + y_train.mean()


def well_spread_columns(x_train, max_z=8.0):
    """Columns worth standardising: they vary by more than rounding (a millionth of
    their own root mean square) and no training value lies more than max_z of
    their standard deviations from their mean."""
    std = x_train.std(axis=0)
    rms = np.sqrt(np.mean(x_train ** 2, axis=0))
    reach = np.abs(x_train - x_train.mean(axis=0)).max(axis=0)
    return (std > 1e-6 * rms) & (reach <= max_z * std)


def rmse_mev(predicted, reference):
    return 1000.0 * np.sqrt(np.mean((predicted - reference) ** 2))


def main():
    rng = np.random.default_rng(7)
    # The test cells are rattled a little harder than the training cells, as new
    # data often is: some of their bonds are shorter than any seen in training.
    train = [alloy_cell(rng, rattle=0.05) for _ in range(200)]
    test = [alloy_cell(rng, rattle=0.08) for _ in range(30)]
    y_train = np.array([morse_energy(a) / len(a) for a in train])
    y_test = np.array([morse_energy(a) / len(a) for a in test])
    spread = rmse_mev(y_train.mean(), y_test)
    print(f"{len(train)} training and {len(test)} test cells of 32 atoms; "
          f"energy per atom spread {spread:.1f} meV")

    calc = soap_calculator()
    train_arrays, test_arrays = batch_arrays(train), batch_arrays(test)
    x_train = structure_rows(calc.compute(*train_arrays), train_arrays[4])
    x_test = structure_rows(calc.compute(*test_arrays), test_arrays[4])
    assert x_train.shape == (len(train), calc.feature_count)
    keep = well_spread_columns(x_train)
    soap_error = rmse_mev(ridge_fit(x_train, y_train, x_test, keep), y_test)
    print(f"SOAP, {keep.sum()} of {calc.feature_count} columns: held-out error "
          f"{soap_error:.2f} meV/atom")
    assert soap_error < 0.1 * spread, soap_error

    x_train, x_test = mbtr_rows(train_arrays), mbtr_rows(test_arrays)
    std = x_train.std(axis=0)
    keep = well_spread_columns(x_train)
    print(f"MBTR distances: {np.sum((std > 0) & ~keep)} non-constant columns carried by a few cells, "
          f"a training value more than 8 standard deviations from their mean "
          f"(smallest standard deviation {std[std > 0].min():.1e})")
    naive_error = rmse_mev(ridge_fit(x_train, y_train, x_test, std > 0), y_test)
    mbtr_error = rmse_mev(ridge_fit(x_train, y_train, x_test, keep), y_test)
    print(f"MBTR, every non-constant column standardised: held-out error {naive_error:.3g} meV/atom")
    print(f"MBTR, {keep.sum()} well-spread columns kept:   held-out error {mbtr_error:.2f} meV/atom")
    assert mbtr_error < 0.1 * spread, mbtr_error
    # Worse than predicting the mean energy for every test cell.
    assert naive_error > spread and naive_error > 100 * mbtr_error, (naive_error, mbtr_error)


if __name__ == "__main__":
    main()
