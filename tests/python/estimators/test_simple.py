"""SimpleImputer: integer columns under fractional fills, and ordered categories."""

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
