"""Writes the seed corpora of the model-file fuzz targets from the test model
writers: python tests/fuzz/make_corpus.py (from the repository root)."""

import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "python"))

from mlip4_helpers import chebyshev, invariant_basis, mlip4_document, mlip4_text  # noqa: E402
from mtp_helpers import invariant_recipe, mlip2_text  # noqa: E402
from nep_helpers import write_model  # noqa: E402


def nep_seeds(folder):
    cases = [
        dict(version=3, symbols=("C",), n_max=(2, 2), basis=(3, 3), l_max=(2,), ann=(3, 0)),
        dict(version=4, symbols=("C", "H"), n_max=(2, 1), basis=(2, 2), l_max=(4, 1, 0), ann=(2, 0)),
        dict(version=4, symbols=("H", "O"), per_type=[(4.0, 3.0), (5.0, 3.5)], n_max=(1, 1),
             basis=(2, 2), l_max=(4, 0, 0), ann=(2, 0), comments=True),
        dict(version=5, symbols=("Si",), n_max=(1, 1), basis=(2, 2), l_max=(2,), ann=(2, 0),
             zbl=True),
        dict(version=4, symbols=("C", "H"), n_max=(1, 1), basis=(1, 1), l_max=(2,), ann=(2, 0),
             missing=3),
    ]
    for i, fields in enumerate(cases):
        write_model(folder / f"seed{i}.txt", per_line=5, **fields)


def mlip2_seeds(folder):
    basic, times, mapping, count = invariant_recipe(1)
    cases = [
        mlip2_text(),
        mlip2_text(species_count=2, funcs_count=1, basis_size=2),
        mlip2_text(radial_basis_type="RBChebyshev_repuls", scaling=1.5, tag="seed"),
        mlip2_text(funcs_count=1, basic=basic[:4], times=times[:3], mapping=[0, count - 2],
                   moments_count=count - 1),
        mlip2_text(species_count=2, newline="\r\n"),
    ]
    for i, text in enumerate(cases):
        (folder / f"seed{i}.mtp").write_text(text)


def mlip4_seeds(folder):
    cases = [
        mlip4_text(mlip4_document()),
        mlip4_text(mlip4_document(species_order=(14,), radial_basis=chebyshev(2, 0.0, 3.0),
                                  basis_functions=[[0, 0], [0, 1], [0, 0, 1, 1, 1, 1]],
                                  is_orth=True, wrap=True, key="PairDescriptorPot"), indent=1),
        mlip4_text(mlip4_document(radial_basis=["RadialBasisCinf", {
            "basis_size": 4, "mindist": 1.0, "maxdist": 4.0}], hypers=[0.5],
            basis_functions=invariant_basis(1) + [[0, 0, 0, 2, 1, 1, 1, 2, 1, 1, 1, 2]])),
        mlip4_text(mlip4_document(radial_basis=["RadialBasisVdw", {
            "basis_size": 3, "mindist": 0.8, "maxdist": 4.0}],
            basis_functions=[[0, 0], [1, 0], [0, 1, 1, 1, 1, 1], [1, 0, 1, 1, 1, 1]],
            is_orth=True)),
        mlip4_text(mlip4_document(radial_basis=["RadialBasisVdwDamped", {
            "basis_size": 2, "cutoff": 3.0, "params": [-0.3, 2.5, 1.0, 1.4]}],
            basis_functions=[[0, 0], [0, 2], [1, 0], [1, 1], [0, 1, 2, 1, 1, 1]])),
    ]
    for i, text in enumerate(cases):
        (folder / f"seed{i}.json").write_text(text)


for name, writer in (("nep_reader", nep_seeds), ("mlip2_reader", mlip2_seeds),
                     ("mlip4_json", mlip4_seeds)):
    folder = HERE / "corpus" / name
    folder.mkdir(parents=True, exist_ok=True)
    writer(folder)
