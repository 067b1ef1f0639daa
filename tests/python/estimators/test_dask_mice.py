"""MICEImputer(method="norm") fitted over the partitions of a Dask collection:
every row, the model of the in-memory fit of the computed table."""

import warnings

import numpy as np
import pandas as pd
import pytest

import norvale
from norvale import _dask  # before dask.dataframe: it silences dask's import notice
from norvale import _dask_mice

import dask  # noqa: E402
import dask.array as da  # noqa: E402
import dask.dataframe as dd  # noqa: E402


@pytest.fixture
def large(monkeypatch):
    """Collections over 50 rows count as too large to fit in memory; their
    partitions are computed four at a time."""
    monkeypatch.setattr(_dask, "FIT_SAMPLE_ROWS", 50)
    monkeypatch.setattr(_dask_mice, "_BATCH", 4)


@pytest.fixture
def table():
    """300 rows, 5 columns (c nearly collinear with a, d without gaps, e
    constant), a fifth of a, b and c missing, means far from 0."""
    rng = np.random.default_rng(7)
    n = 300
    a = rng.normal(100, 3, n)
    frame = pd.DataFrame({"a": a, "b": 0.5 * a + rng.normal(size=n), "c": 2 * a + 1e-3 * rng.normal(size=n),
                          "d": rng.normal(size=n), "e": np.full(n, 4.0)})
    gaps = rng.random((n, 3)) < 0.2
    frame[["a", "b", "c"]] = frame[["a", "b", "c"]].mask(gaps)
    return frame


def _with_an_empty_partition(frame: pd.DataFrame):
    parts = [frame.iloc[:120], frame.iloc[:0], frame.iloc[120:200], frame.iloc[200:]]
    return dd.from_delayed([dask.delayed(p) for p in parts], meta=frame.iloc[:0])


COLLECTIONS = {
    "DataFrame": lambda frame: dd.from_pandas(frame, npartitions=6),
    "array": lambda frame: da.from_array(frame.to_numpy(), chunks=(70, 2)),
    "empty partition": _with_an_empty_partition,
}

SETTINGS = {
    "defaults": {},
    "bounded, random visits": {"visit_sequence": "random", "min_value": {0: 99.0}, "max_value": {1: 50.0},
                               "add_indicator": True},
    "predictors": {"predictors": {1: [0, 3]}, "visit_sequence": [2, 1, 0]},
    "no iterations": {"max_iter": 0},
}


@pytest.mark.parametrize("settings", SETTINGS.values(), ids=SETTINGS.keys())
@pytest.mark.parametrize("kind", COLLECTIONS, ids=COLLECTIONS.keys())
def test_streamed_fit_equals_the_in_memory_fit(large, table, kind, settings):
    collection = COLLECTIONS[kind](table)
    computed = collection.compute()
    params = {"method": "norm", "max_iter": 3, "random_state": 4, **settings}

    with warnings.catch_warnings(record=True) as streamed_warnings:
        warnings.simplefilter("always")
        streamed = norvale.MICEImputer(**params).fit(collection)
    with warnings.catch_warnings(record=True) as in_memory_warnings:
        warnings.simplefilter("always")
        in_memory = norvale.MICEImputer(**params).fit(computed)

    assert [str(w.message) for w in streamed_warnings] == [str(w.message) for w in in_memory_warnings]
    for name in ("seed_", "n_iter_", "visit_sequence_", "predictors_", "methods_", "modelled_",
                 "observed_labels_", "min_value_", "max_value_", "match_offsets_", "indicator_features_"):
        np.testing.assert_array_equal(getattr(streamed, name), getattr(in_memory, name), err_msg=name)
    pd.testing.assert_frame_equal(streamed.logged_events_, in_memory.logged_events_)
    for name in ("initial_fill_", "column_coefficients_", "sigmas_", "trace_values_"):
        np.testing.assert_allclose(getattr(streamed, name), getattr(in_memory, name), rtol=1e-10,
                                   atol=1e-10, err_msg=name)
    # The same models replayed with the same seed give the same fills.
    np.testing.assert_allclose(np.asarray(streamed.transform(computed), dtype=float),
                               np.asarray(in_memory.transform(computed), dtype=float), rtol=1e-10)


def test_the_collinear_and_constant_columns_are_found_from_streamed_sums(large, table):
    with pytest.warns(UserWarning, match="does not use these columns as predictors"):
        fitted = norvale.MICEImputer(method="norm", max_iter=1, random_state=0).fit(
            dd.from_pandas(table, npartitions=4))

    assert fitted.logged_events_["column"].tolist() == ["e", "c"]
    assert fitted.logged_events_["detail"].str.startswith("collinear with 'a'").tolist() == [False, True]


@pytest.mark.parametrize("params, frame_change, reason", [
    ({"method": "pmm"}, None, "not with method='pmm'"),
    ({"method": None}, None, "not with method=None"),
    ({"method": "norm", "post": {"a": np.round}}, None, "post formulas"),
    ({"method": "norm", "n_nearest_features": 2}, None, "n_nearest_features"),
    ({"method": "norm"}, lambda t: t.assign(kind=np.where(t["d"] > 0, "x", "y")), "dtype (object|string)"),
    ({"method": "norm"}, lambda t: t.assign(d=np.nan), "without any observed value"),
], ids=["pmm", "default method", "post", "nearest features", "labels", "empty column"])
def test_other_settings_take_the_sampled_fit_and_say_why(large, table, params, frame_change, reason):
    frame = frame_change(table) if frame_change else table

    with pytest.warns(UserWarning, match=r"fitting on 50 of 300 rows sampled at random \(seed 0\): "
                                         r"MICEImputer fits every row only .*" + reason):
        norvale.MICEImputer(max_iter=1, random_state=0, **params).fit(dd.from_pandas(frame, npartitions=3))


def test_a_failed_streamed_fit_leaves_a_fitted_estimator_as_it_was(large, table):
    fitted = norvale.MICEImputer(method="norm", max_iter=1, random_state=0).fit(table)
    before = fitted.column_coefficients_.copy()
    broken = table.assign(a=table["a"].replace(table["a"].iloc[5], np.inf))

    with pytest.raises(ValueError):
        fitted.fit(dd.from_pandas(broken, npartitions=3))

    np.testing.assert_array_equal(fitted.column_coefficients_, before)
