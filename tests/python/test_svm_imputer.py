"""SVMImputer on numbers and labels it cannot learn from: a clear error, never NaN."""

import numpy as np
import pandas as pd
import pytest

from norvale import SVMImputer


@pytest.fixture
def wide_spread():
    """Column b spans about `scale_of_b`; both columns have a gap."""
    def make(scale_of_b):
        rng = np.random.default_rng(0)
        frame = pd.DataFrame({"a": rng.normal(size=30), "b": rng.normal(size=30) * scale_of_b})
        frame.loc[3, "a"] = frame.loc[5, "b"] = np.nan
        return frame
    return make


@pytest.mark.parametrize("scale", [True, False])
@pytest.mark.parametrize("value", [1e200, -1e154, 2e150])
def test_magnitudes_beyond_the_limit_are_refused_by_name(wide_spread, scale, value):
    frame = wide_spread(1.0)
    frame.loc[7, "b"] = value

    with pytest.raises(ValueError, match=r"in column 'b'; SVMImputer takes magnitudes up to 1e\+150"):
        SVMImputer(scale=scale).fit(frame)


@pytest.mark.parametrize("kernel", ["rbf", "linear", "poly", "sigmoid"])
def test_large_scaled_values_fill_with_finite_numbers(wide_spread, kernel):
    frame = wide_spread(1e149)

    filled = SVMImputer(kernel=kernel).fit_transform(frame)

    assert np.isfinite(filled.to_numpy()).all()
    assert abs(filled.loc[5, "b"]) < 1e151


def test_an_overflowing_unscaled_fit_is_refused_naming_the_column(wide_spread):
    # Linear kernel values of 1e100 features reach 1e200 and LIBSVM's rho
    # overflows: the fit says so instead of storing an unusable model.
    with pytest.raises(ValueError, match=r"SVM of column 'a'.*too large for this kernel.*scale=True"):
        SVMImputer(kernel="linear", scale=False).fit(wide_spread(1e100))
