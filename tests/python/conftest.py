import os

import numpy as np
import pytest

import _tovarin


@pytest.fixture
def rng():
    return np.random.default_rng(20261215)


@pytest.fixture
def module():
    return _tovarin


def pytest_collection_modifyitems(config, items):
    # Under the sanitizers the shadow memory alone exceeds any address-space cap.
    if os.environ.get("KORVANE_SANITIZERS") != "1":
        return
    skip = pytest.mark.skip(reason="caps the address space, which the sanitizers cannot run under")
    for item in items:
        if "address_space" in item.keywords:
            item.add_marker(skip)
