"""Descriptors past one machine, on Dask's distributed scheduler.

The batch is cut into chunks of whole structures; each Dask task rebuilds the
calculator from plain option values (the options records and calculators
cannot be pickled, a dict of numbers and lists can) and computes the rows of
its chunk. Per-atom rows do not depend on how structures are grouped into
batches, so the gathered rows equal the rows of one call in one process, bit
for bit.

    python examples/dask_cluster.py                         # a LocalCluster of two processes
    python examples/dask_cluster.py --scheduler tcp://host:8786   # a running cluster

Every worker of a real cluster needs this module installed (`pip install .`)
and ASE is only needed where the batch is built.
"""

import argparse

import ase.build
import numpy as np
from dask.distributed import Client, LocalCluster

import _tovarin

# The SOAP options as plain values: what travels to the workers.
SOAP_OPTIONS = dict(species=[28, 29], species_weights=[1.0, 1.0], n_max=5, l_max=4,
                    r_cut=5.0, sigma=0.5, inner_average=False, num_threads=1)


def gto_coefficients(n_max, l_max, r_cut):
    """GTO exponents, (l_max+1) n_max of them, and identity betas, (l_max+1) n_max^2."""
    radii = [r_cut * (k + 1) / n_max for k in range(n_max)]
    alphas = [1.0 / (2.0 * r * r) for _ in range(l_max + 1) for r in radii]
    betas = [float(i == j) for _ in range(l_max + 1) for i in range(n_max) for j in range(n_max)]
    return dict(alphas=alphas, betas=betas)


def soap_rows(option_values, numbers, positions, cells, pbc, offsets):
    """Builds a SOAP calculator from plain option values and computes one batch."""
    options = _tovarin.SoapOptions()
    for name, value in option_values.items():
        setattr(options, name, value)
    return _tovarin.SoapCalculator(options).compute(numbers, positions, cells, pbc, offsets)


def alloy_structures(count, seed=0):
    """Rattled and strained 32-atom Cu-Ni cells of random composition."""
    rng = np.random.default_rng(seed)
    structures = []
    for _ in range(count):
        atoms = ase.build.bulk("Cu", "fcc", a=3.6, cubic=True).repeat(2)
        atoms.numbers[rng.random(len(atoms)) < rng.uniform(0.2, 0.8)] = 28
        atoms.set_cell(atoms.cell.array * rng.uniform(0.97, 1.03), scale_atoms=True)
        atoms.rattle(stdev=0.05, seed=int(rng.integers(2**31)))
        structures.append(atoms)
    return structures


def batch_arrays(structures):
    """The five batch arrays of a list of ASE Atoms."""
    return (np.concatenate([a.numbers for a in structures]),
            np.concatenate([a.positions for a in structures]),
            np.array([a.cell.array for a in structures]),
            np.array([a.pbc for a in structures]),
            np.cumsum([0] + [len(a) for a in structures]))


def distributed_rows(client, option_values, structures, chunk):
    """Per-atom rows of every structure, computed chunk by chunk on the cluster."""
    futures = [client.submit(soap_rows, option_values, *batch_arrays(structures[k:k + chunk]))
               for k in range(0, len(structures), chunk)]
    return np.concatenate(client.gather(futures))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scheduler", help="address of a running Dask scheduler")
    parser.add_argument("--structures", type=int, default=48)
    parser.add_argument("--chunk", type=int, default=8, help="structures per task")
    args = parser.parse_args()

    option_values = dict(SOAP_OPTIONS, **gto_coefficients(
        SOAP_OPTIONS["n_max"], SOAP_OPTIONS["l_max"], SOAP_OPTIONS["r_cut"]))
    structures = alloy_structures(args.structures)

    cluster = None
    if not args.scheduler:
        # Two worker processes on this machine, listening on the loopback address only.
        cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                               host="127.0.0.1", dashboard_address=None)
    try:
        with Client(args.scheduler or cluster) as client:
            rows = distributed_rows(client, option_values, structures, args.chunk)
            workers = len(client.scheduler_info()["workers"])
    finally:
        if cluster is not None:
            cluster.close()

    local = soap_rows(option_values, *batch_arrays(structures))
    assert rows.shape == local.shape == (32 * args.structures, local.shape[1])
    assert rows.tobytes() == local.tobytes(), "distributed rows differ from one-process rows"
    print(f"{args.structures} structures in chunks of {args.chunk} on {workers} workers: "
          f"{rows.shape[0]} rows of {rows.shape[1]} features, bit-identical to one process")


if __name__ == "__main__":
    main()
