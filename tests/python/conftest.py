import numpy as np
import pytest

import _tovarin


@pytest.fixture
def rng():
    return np.random.default_rng(20261215)


@pytest.fixture
def module():
    return _tovarin
