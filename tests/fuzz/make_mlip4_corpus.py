"""Writes the seed corpus of the MLIP-4 JSON fuzz target from the test model
writer: python tests/fuzz/make_mlip4_corpus.py (from the repository root)."""

import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "python"))

from mlip4_helpers import chebyshev, invariant_basis, mlip4_document, mlip4_text  # noqa: E402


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


folder = HERE / "corpus" / "mlip4_json"
folder.mkdir(parents=True, exist_ok=True)
mlip4_seeds(folder)
