"""SimpleImputer: integer columns under fractional fills, ordered categories, frames read in place."""

import numpy as np
import pandas as pd

from norvale import SimpleImputer


def test_integer_column_with_a_fractional_fill_becomes_float():
    frame = pd.DataFrame({"n": pd.array([1, pd.NA, 2], dtype="Int64"),
                          "i": np.array([1, 2, 2])})
    out = SimpleImputer().fit_transform(frame)
    assert str(out["n"].dtype) == "Float64" and out["n"][1] == 1.5
    assert out["i"].dtype == np.float64 and out["i"].tolist() == [1.0, 2.0, 2.0]


def test_category_dtype_keeps_its_categories_and_order():
    kind = pd.CategoricalDtype(["low", "mid", "high", "unused"], ordered=True)
    frame = pd.DataFrame({"k": pd.Series(["low", None, "high", "high"], dtype=kind)})
    out = SimpleImputer(strategy="most_frequent").fit_transform(frame)
    assert out["k"].dtype == kind
    assert out["k"].tolist() == ["low", "high", "high", "high"]


def test_a_frame_is_filled_where_it_lies_and_equals_the_array_fill():
    # A frame's float block is column-major and read in place: its fills must
    # be those of the same cells in a row-major array, bit for bit, and the
    # caller's frame must stay as it was.
    rng = np.random.default_rng(0)
    cells = rng.normal(scale=1e6, size=(5000, 9))
    cells[rng.random(cells.shape) < 0.2] = np.nan
    frame = pd.DataFrame(cells.copy(order="F"), columns=[f"c{j}" for j in range(9)])
    imputer = SimpleImputer().fit(cells)
    from_frame = SimpleImputer().fit(frame)
    np.testing.assert_array_equal(from_frame.statistics_, imputer.statistics_)
    np.testing.assert_array_equal(from_frame.transform(frame).to_numpy(), imputer.transform(cells))
    np.testing.assert_array_equal(frame.to_numpy(), cells)

