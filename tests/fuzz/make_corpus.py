"""Writes the seed corpora of the model-file fuzz targets from the test model
writers: python tests/fuzz/make_corpus.py (from the repository root)."""

import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "python"))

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


for name, writer in (("nep_reader", nep_seeds), ("mlip2_reader", mlip2_seeds)):
    folder = HERE / "corpus" / name
    folder.mkdir(parents=True, exist_ok=True)
    writer(folder)
