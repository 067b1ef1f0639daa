"""Estimators on Dask collections: lazy transforms equal to the in-memory ones."""

import logging
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.exceptions import NotFittedError

import norvale
from norvale import _dask  # before dask.dataframe: it silences dask's import notice
from norvale._registry import IMPUTERS

import dask  # noqa: E402  (after norvale._dask on purpose)
import dask.array as da  # noqa: E402
import dask.dataframe as dd  # noqa: E402
import distributed  # noqa: E402

NAN = np.nan


ESTIMATORS = [getattr(norvale, name) for name in IMPUTERS]


@pytest.fixture
def frame():
    """200 rows: a string column and two numeric ones, gaps everywhere."""
    rng = np.random.default_rng(11)
    n = 200
    table = pd.DataFrame({"a": rng.normal(size=n), "kind": rng.choice(["x", "y", "z"], n),
                          "b": rng.normal(10, 2, n)})
    return table.mask(rng.random(table.shape) < 0.2)


@pytest.fixture
def synchronous():
    with dask.config.set(scheduler="synchronous"):
        yield


@pytest.fixture
def client():
    try:
        # One worker process: the estimator is still pickled to it.
        cluster = distributed.LocalCluster(n_workers=1, threads_per_worker=1, processes=True,
                                           dashboard_address=None, silence_logs=logging.ERROR)
    except Exception as error:  # sandboxes without local sockets or process spawning
        pytest.skip(f"distributed.LocalCluster cannot start here: {error}")
    with cluster, distributed.Client(cluster) as client:
        yield client


def test_cluster_transform_equals_the_in_memory_transform(client, frame):
    # One cluster for every estimator: starting one costs seconds.
    table = dd.from_pandas(frame, npartitions=10)
    whole = table.compute()  # the dtypes the partitions have (dask may store strings as pyarrow)
    partitions = [table.get_partition(i).compute() for i in range(10)]
    for cls in ESTIMATORS:
        estimator = cls().fit(whole)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)  # batch-dependent fills warn
            lazy = estimator.transform(table)

        filled = client.compute(lazy).result()

        assert lazy.npartitions == 10
        assert not filled.isna().any().any()
        one_by_one = pd.concat([estimator.transform(part) for part in partitions])
        pd.testing.assert_frame_equal(filled, one_by_one, obj=cls.__name__)
        if _dask.batch_dependence(estimator) is None:
            pd.testing.assert_frame_equal(filled, estimator.transform(whole), obj=cls.__name__)


def test_the_estimator_is_one_node_of_the_graph(frame):
    estimator = norvale.KNNImputer().fit(frame)

    graph = dict(norvale.KNNImputer.transform(estimator, dd.from_pandas(frame, npartitions=10))
                 .__dask_graph__())

    holders = [key for key, task in graph.items() if isinstance(task, norvale.KNNImputer)]
    assert len(holders) == 1
    users = [task for task in graph.values() if holders[0] in getattr(task, "dependencies", ())]
    assert len(users) == 10


def test_arrays_and_empty_partitions(frame, synchronous):
    numbers = frame[["a", "b"]].to_numpy()
    estimator = norvale.SimpleImputer(add_indicator=True).fit(numbers)
    want = estimator.transform(numbers)

    by_blocks = estimator.transform(da.from_array(numbers, chunks=(30, 1)))
    unknown_lengths = estimator.transform(dd.from_pandas(frame[["a", "b"]], npartitions=7).to_dask_array())
    filtered = dd.from_pandas(frame, npartitions=10).map_partitions(lambda part: part[part.index >= 150])
    estimator_frame = norvale.SimpleImputer().fit(frame)

    np.testing.assert_array_equal(by_blocks.compute(), want)
    np.testing.assert_array_equal(unknown_lengths.compute(), want)
    pd.testing.assert_frame_equal(estimator_frame.transform(filtered).compute(),
                                  estimator_frame.transform(filtered.compute()))


def test_fit_on_a_small_collection_uses_every_row(frame, synchronous):
    table = dd.from_pandas(frame, npartitions=10)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        lazy = norvale.SimpleImputer().fit(table)

    assert not [w for w in caught if "sampled" in str(w.message)]
    np.testing.assert_array_equal(lazy.statistics_, norvale.SimpleImputer().fit(table.compute()).statistics_)


def test_fit_on_a_large_collection_uses_a_reproducible_sample(frame, synchronous, monkeypatch):
    monkeypatch.setattr(_dask, "FIT_SAMPLE_ROWS", 50)

    with pytest.warns(UserWarning, match=r"fitting on 50 of 200 rows sampled at random \(seed 0\)"):
        fitted = norvale.SimpleImputer().fit(dd.from_pandas(frame, npartitions=10))
    sample, total = _dask.sample_rows(dd.from_pandas(frame, npartitions=3), 50, 0)

    assert total == 200 and len(sample) == 50 and sample.index.is_monotonic_increasing
    np.testing.assert_array_equal(fitted.statistics_, norvale.SimpleImputer().fit(sample).statistics_)


@pytest.mark.parametrize("as_array", [False, True], ids=["DataFrame", "array"])
def test_means_of_a_large_collection_take_every_row(frame, synchronous, monkeypatch, as_array):
    # Means add up over partitions: no sample, the in-memory fit's statistics.
    monkeypatch.setattr(_dask, "FIT_SAMPLE_ROWS", 50)
    numbers = frame[["a", "b"]]
    table = (da.from_array(numbers.to_numpy(), chunks=(30, 2)) if as_array
             else dd.from_pandas(numbers, npartitions=7))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        fitted = norvale.SimpleImputer().fit(table)
    np.testing.assert_allclose(fitted.statistics_, numbers.mean().to_numpy(), rtol=1e-13)


def test_errors_are_raised_before_anything_runs(frame):
    table = dd.from_pandas(frame, npartitions=4)
    fitted = norvale.SimpleImputer().fit(frame)

    with pytest.raises(NotFittedError):
        norvale.SimpleImputer().transform(table)
    with pytest.raises(ValueError, match="X has 2 columns, but SimpleImputer was fitted on 3"):
        fitted.transform(table[["a", "b"]])
    with pytest.raises(ValueError, match="feature names"):
        fitted.transform(table.rename(columns={"a": "A"}))
    with pytest.raises(TypeError, match="not Series"):
        _dask.transform(fitted, table["a"])


@pytest.mark.parametrize("name, params, reason", [
    ("MissForestImputer", {"n_estimators": 5, "random_state": 0}, "stops its sweeps"),
    ("MICEImputer", {"method": "pmm", "random_state": 0}, "random stream taken in row order"),
])
def test_fills_that_depend_on_the_batch_warn(frame, name, params, reason):
    fitted = getattr(norvale, name)(**params).fit(frame)

    with pytest.warns(UserWarning, match=reason):
        fitted.transform(dd.from_pandas(frame, npartitions=4))


@pytest.mark.parametrize("estimator,dtype", [
    (norvale.KNNImputer(n_neighbors=2), "Float64"),
    (norvale.SimpleImputer(), "Float64"),
    (norvale.SimpleImputer(strategy="most_frequent"), "Int64"),
], ids=["knn", "mean", "most_frequent"])
def test_metadata_equals_every_partition(synchronous, estimator, dtype):
    # Partitions with and without gaps: the dtype is decided at fit, never by a batch.
    frame = pd.DataFrame({"n": pd.array([1, pd.NA, 3, 4, 5, 6, pd.NA, 8], dtype="Int64"),
                          "x": [0.5, 1.5, NAN, 3.5, 4.5, 5.5, 6.5, 7.5]})
    lazy = estimator.fit(frame).transform(dd.from_pandas(frame, npartitions=4))
    parts = [lazy.get_partition(i).compute() for i in range(lazy.npartitions)]
    assert str(lazy.dtypes["n"]) == dtype
    for part in parts:
        pd.testing.assert_series_equal(part.dtypes, lazy.dtypes)
