"""SimpleImputer and KNNImputer in place of scikit-learn's: parameters, attributes, faults."""

import importlib.metadata
import warnings

import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp
from sklearn import impute as sk

import norvale
from norvale import KNNImputer, SimpleImputer
from norvale._registry import MODULES

NAN = np.nan


def test_version_is_the_installed_package_version():
    assert norvale.__version__ == importlib.metadata.version("norvale")


@pytest.mark.parametrize("name, module", MODULES.items())
def test_each_public_name_loads_from_the_module_listed_for_it(name, module):
    # The command line and model files take their names from the same list,
    # so a misspelt or moved entry would break all three.
    assert name in norvale.__all__ and name in dir(norvale)
    assert getattr(norvale, name).__module__ == module


# ---- faults ---------------------------------------------------------------------


@pytest.mark.parametrize("cls", [SimpleImputer, KNNImputer])
def test_object_array_of_numbers_is_numeric(cls):
    X = np.array([[1.0, 0.0], [None, 1.0], [3.0, 2.0], [3.0, 3.0], [7.0, 4.0]], dtype=object)
    out = cls().fit_transform(X)
    assert out.dtype == np.float64
    expected = sk.SimpleImputer().fit_transform(X.astype(float)) if cls is SimpleImputer else \
        sk.KNNImputer().fit_transform(X.astype(float))
    np.testing.assert_allclose(out, expected)


# ---- missing_values ------------------------------------------------------------------

MARKERS = {
    "-1 in ints": (np.array([[-1, 2], [3, -1], [5, 6], [5, 8]]), -1),
    "0 in floats": (np.array([[0.0, 2.0], [3.0, 0.0], [5.0, 6.0], [5.0, 8.0]]), 0),
    "empty string": (np.array([["", "x"], ["a", ""], ["a", "y"], ["b", "y"]], dtype=object), ""),
    "None": (np.array([[None, "x"], ["a", None], ["a", "y"], ["b", "y"]], dtype=object), None),
    "pd.NA": (pd.DataFrame({"n": pd.array([pd.NA, 3, 5, 5], dtype="Int64"),
                            "s": pd.array(["x", pd.NA, "y", "y"], dtype="string")}), pd.NA),
}


@pytest.mark.parametrize("cls", [SimpleImputer, KNNImputer])
@pytest.mark.parametrize("X,marker", MARKERS.values(), ids=MARKERS.keys())
def test_marker_cells_are_filled_and_others_kept(cls, X, marker):
    params = dict(strategy="most_frequent") if cls is SimpleImputer else dict(n_neighbors=2)
    out = cls(missing_values=marker, **params).fit_transform(X)
    values = np.asarray(X, dtype=object)
    got = np.asarray(out, dtype=object)
    gaps = pd.isna(values) if marker is None or marker is pd.NA else values == marker
    assert not pd.isna(got).any()
    assert not (got[gaps] == marker).any() if marker is not None and marker is not pd.NA else True
    assert (got[~gaps] == values[~gaps]).all()


def test_nan_with_another_marker_is_refused_by_column():
    with pytest.raises(ValueError, match="contains NaN in column 1"):
        SimpleImputer(missing_values=-1).fit(np.array([[1.0, NAN], [-1.0, 2.0]]))


def test_markers_match_scikit_learn():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(30, 3))  # no distance ties, which the two may break differently
    X[rng.random(X.shape) < 0.2] = 0.0
    for ours, theirs in [(SimpleImputer(missing_values=0, strategy="median"),
                          sk.SimpleImputer(missing_values=0, strategy="median")),
                         (KNNImputer(missing_values=0, n_neighbors=3),
                          sk.KNNImputer(missing_values=0, n_neighbors=3))]:
        np.testing.assert_allclose(ours.fit_transform(X), theirs.fit_transform(X))


# ---- empty columns, indicator, inverse_transform ---------------------------------------


@pytest.mark.parametrize("cls", [SimpleImputer, KNNImputer])
def test_empty_columns_are_dropped_with_a_warning_or_kept(cls):
    frame = pd.DataFrame({"a": [1.0, NAN, 3.0], "gone": [NAN, NAN, NAN], "b": [4.0, 5.0, NAN]})
    with pytest.warns(UserWarning, match=r"without any observed values: \['gone'\]"):
        dropped = cls().fit(frame).transform(frame)
    assert list(dropped.columns) == ["a", "b"]
    est = cls(keep_empty_features=True, add_indicator=True).fit(frame)
    kept = est.transform(frame)
    assert list(kept.columns) == list(est.get_feature_names_out())
    assert kept["gone"].tolist() == [0.0, 0.0, 0.0]


def test_indicator_is_a_fitted_missing_indicator():
    X = np.array([[1.0, NAN, 3.0], [NAN, 2.0, 3.0], [4.0, 5.0, 6.0]])
    est = SimpleImputer(add_indicator=True).fit(X)
    assert isinstance(est.indicator_, sk.MissingIndicator)
    np.testing.assert_array_equal(est.indicator_.features_, [0, 1])
    np.testing.assert_array_equal(est.transform(X)[:, 3:], est.indicator_.transform(X))
    assert SimpleImputer().fit(X).indicator_ is None


@pytest.mark.parametrize("marker", [NAN, -1])
def test_inverse_transform_restores_the_markers(marker):
    X = np.array([[1.0, marker, 3.0], [marker, 2.0, 3.0], [4.0, 5.0, 6.0]])
    est = SimpleImputer(missing_values=marker, add_indicator=True)
    np.testing.assert_array_equal(est.inverse_transform(est.fit_transform(X)), X)
    with pytest.raises(ValueError, match="add_indicator=True"):
        SimpleImputer().fit(X).inverse_transform(X)


# ---- callables, copy, float32, sparse -------------------------------------------------


def test_callables_match_scikit_learn():
    rng = np.random.default_rng(1)
    X = rng.normal(size=(25, 3))
    X[rng.random(X.shape) < 0.2] = NAN

    def metric(x, y, missing_values=NAN):
        both = ~np.isnan(x) & ~np.isnan(y)
        return float(np.abs(x[both] - y[both]).sum()) if both.any() else NAN

    def weights(distances):
        return np.exp(-distances)

    pairs = [(SimpleImputer(strategy=np.max), sk.SimpleImputer(strategy=np.max)),
             (KNNImputer(metric=metric, n_neighbors=3), sk.KNNImputer(metric=metric, n_neighbors=3)),
             (KNNImputer(weights=weights), sk.KNNImputer(weights=weights))]
    for ours, theirs in pairs:
        np.testing.assert_allclose(ours.fit_transform(X), theirs.fit_transform(X))


def test_copy_false_fills_an_array_in_place_and_float32_is_kept():
    X = np.array([[1.0, NAN], [3.0, 4.0]], dtype=np.float32)
    out = SimpleImputer(copy=False).fit_transform(X)
    assert out is X and X[0, 1] == 4.0 and X.dtype == np.float32
    assert SimpleImputer().fit(X.astype(np.float64)).transform(X).dtype == np.float32


@pytest.mark.parametrize("fmt", ["csr", "csc"])
@pytest.mark.parametrize("strategy", ["mean", "median", "most_frequent", "constant"])
def test_sparse_input_matches_scikit_learn(fmt, strategy):
    dense = np.array([[0.0, NAN, 3.0, NAN], [NAN, 0.0, 0.0, NAN], [2.0, 5.0, NAN, NAN]])
    X = sp.csr_matrix(dense).asformat(fmt)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        ours = SimpleImputer(strategy=strategy, add_indicator=True).fit_transform(X)
        theirs = sk.SimpleImputer(strategy=strategy, add_indicator=True).fit_transform(X)
    assert sp.issparse(ours) and ours.format == fmt
    np.testing.assert_allclose(ours.toarray(), theirs.toarray())
    with pytest.raises(ValueError, match="missing_values == 0"):
        SimpleImputer(missing_values=0).fit(X)
