"""Behaviour every norvale estimator shares: pandas round trips, output dtypes,
categories fixed at fit, errors, composition, progress and fitted state."""

import pickle
import subprocess
import sys
import textwrap
import warnings

import joblib
import numpy as np
import pandas as pd
import pytest
import scipy.sparse as sp
from sklearn.compose import ColumnTransformer
from sklearn.exceptions import NotFittedError
from sklearn.linear_model import LinearRegression
from sklearn.model_selection import GridSearchCV
from sklearn.pipeline import make_pipeline

from norvale import KNNImputer, MICEImputer, MissForestImputer, SimpleImputer, SVMImputer
from norvale._dask import batch_dependence

NAN = np.nan
# Each fill path once: the KNN metrics measure rows differently, and MICE's
# default (predictive mean matching) draws donors where ridge predicts.
ESTIMATORS = [
    SimpleImputer,
    KNNImputer,
    lambda: KNNImputer(metric="gower"),
    lambda: KNNImputer(metric="expected_distance"),
    SVMImputer,
    lambda: MICEImputer(method="ridge"),
    lambda: MICEImputer(random_state=0),
    lambda: MissForestImputer(random_state=0),
]
IDS = ["simple", "knn", "knn-gower", "knn-expected", "svm", "mice-ridge", "mice", "forest"]


@pytest.fixture(params=ESTIMATORS, ids=IDS)
def make(request):
    return request.param


def mixed_frame(n=40, seed=0):
    """A numeric, a string and a category column, each with a few gaps."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=n)
    label = np.where(x > 0, "high", "low").astype(object)
    frame = pd.DataFrame({
        "x": x,
        "y": 2 * x + rng.normal(scale=0.1, size=n),
        "label": label,
        "kind": pd.Categorical(np.where(x > 0.5, "a", np.where(x < -0.5, "c", "b"))),
    })
    frame.iloc[[1, 5], 0] = NAN
    frame.iloc[[2, 7], 2] = None
    frame.iloc[[3, 9], 3] = NAN
    return frame


# ---- pandas in, pandas out ------------------------------------------------

ROUND_TRIPS = {
    "string index": dict(index=pd.Index(["r0", "r1", "r2", "r3"])),
    "integer index, not from 0": dict(index=pd.Index([10, 30, 20, 40])),
    "datetime index": dict(index=pd.date_range("2024-01-01", periods=4)),
    "multiindex rows": dict(index=pd.MultiIndex.from_tuples([("a", 1), ("a", 2), ("b", 1), ("b", 2)])),
    "float and int labels": dict(columns=[1.5, 2, "c"]),
    "duplicate labels": dict(columns=["a", "a", "b"]),
    "multiindex columns": dict(columns=pd.MultiIndex.from_tuples([("g", "x"), ("g", "y"), ("h", "z")])),
}


@pytest.mark.parametrize("case", ROUND_TRIPS.values(), ids=ROUND_TRIPS.keys())
def test_index_and_column_labels_come_back(make, case):
    frame = pd.DataFrame([[1.0, NAN, "u"], [2.0, 4.0, None], [NAN, 6.0, "v"], [4.0, 8.0, "u"]])
    frame.index = case.get("index", frame.index)
    frame.columns = case.get("columns", ["p", "q", "r"])
    out = make().fit(frame).transform(frame)
    pd.testing.assert_index_equal(out.index, frame.index)
    pd.testing.assert_index_equal(out.columns, frame.columns)
    assert not out.isna().any().any()


# The output dtype of a column is decided at fit by its input dtype and the
# fill: whole-number fills (a mode, a constant, a label) keep integer dtypes,
# fractional ones (a mean, a median, neighbours' or a model's prediction) turn
# them into float64 / Float64. Labels keep their own dtype.
FILLS = {
    "mean": lambda: SimpleImputer(),
    "median": lambda: SimpleImputer(strategy="median"),
    "most_frequent": lambda: SimpleImputer(strategy="most_frequent"),
    "constant": lambda: SimpleImputer(strategy="constant"),
    "knn": lambda: KNNImputer(n_neighbors=2),
    "knn-gower": lambda: KNNImputer(n_neighbors=2, metric="gower"),
    "svm": lambda: SVMImputer(kernel="linear"),
    "mice-ridge": lambda: MICEImputer(method="ridge"),
    "mice": lambda: MICEImputer(random_state=0),
    "forest": lambda: MissForestImputer(n_estimators=10, random_state=0),
}
INT, FLOAT = "int64", "float64"
#  column:  mean, median, most_frequent, constant, knn, knn-gower, svm, mice-ridge, mice, forest
DTYPE_TABLE = {
    "float32": (pd.Series([1.0, NAN, 3.0, 3.5], dtype="float32"),   ["float32"] * 10),
    "Float64": (pd.Series([3.0, pd.NA, 3.0, 2.5], dtype="Float64"), ["Float64"] * 10),
    "Int64": (pd.Series([1, pd.NA, 3, 3], dtype="Int64"),
              ["Float64", "Float64", "Int64", "Int64", "Float64", "Float64", "Float64",
               "Float64", "Int64", "Float64"]),
    "int64 without gaps": (pd.Series([1, 2, 3, 4], dtype="int64"),
                           [FLOAT, FLOAT, INT, INT, FLOAT, FLOAT, FLOAT, FLOAT, INT, FLOAT]),
    "uint8 without gaps": (pd.Series([1, 2, 3, 4], dtype="uint8"),
                           [FLOAT, FLOAT, "uint8", "uint8", FLOAT, FLOAT, FLOAT, FLOAT, "uint8",
                            FLOAT]),
    "object of numbers": (pd.Series([1.0, None, 3.0, 3.0], dtype=object), [FLOAT] * 10),
    "category": (pd.Series(["a", None, "b", "b"], dtype="category"), ["category"] * 10),
    "string": (pd.Series(["a", pd.NA, "b", "b"], dtype="string"), ["string"] * 10),
    "boolean": (pd.Series([True, pd.NA, False, False], dtype="boolean"),
                ["boolean"] * 3 + ["object"] + ["boolean"] * 6),
    "object with NaT marker": (pd.Series(["a", pd.NaT, "b", "b"], dtype=object), ["object"] * 10),
}
DTYPE_CASES = [(name, method, expected)
               for name, (_, row) in DTYPE_TABLE.items()
               for method, expected in zip(FILLS, row, strict=True)]


@pytest.mark.parametrize("name,method,expected", DTYPE_CASES)
def test_output_dtype_by_input_dtype_and_method(name, method, expected):
    column = DTYPE_TABLE[name][0]
    frame = pd.DataFrame({"c": column, "other": [1.0, 2.0, 3.0, 4.0]})
    est = FILLS[method]().fit(frame)
    # Every call returns the same dtype, whether its rows have gaps or not.
    for rows in (slice(None), slice(0, 1), slice(1, 2), slice(2, 4)):
        out = est.transform(frame.iloc[rows])
        assert str(out["c"].dtype) == expected, rows
    assert str(est.fit_transform(frame)["c"].dtype) == expected
    assert not out["c"].isna().any()
    present = column.notna()
    filled = est.transform(frame)["c"]
    assert filled[present].tolist() == column[present].tolist()


@pytest.mark.parametrize("array", [
    np.array([[1, 2], [3, 4]], dtype=np.int32),
    np.array([[1.0, NAN], [3.0, 4.0]], dtype=np.float32),
    np.array([[True, False], [False, True]]),
    [[1, NAN], [3, 4]],
], ids=["int32", "float32", "bool", "list"])
def test_any_numeric_array_is_accepted(make, array):
    est = make()
    out = est.fit_transform(array)
    # Donors' values are whole numbers: predictive mean matching keeps integers.
    keeps_integers = isinstance(est, MICEImputer) and est.method in ("pmm", None)
    dtype = getattr(array, "dtype", np.dtype(np.float64))
    kept = dtype if dtype == np.float32 or (keeps_integers and dtype.kind == "i") else np.float64
    assert out.dtype == kept and not np.isnan(out).any()


def test_string_array_comes_back_with_labels(make):
    X = np.array([["a", 1.0], [None, 2.0], ["b", NAN], ["a", 4.0]], dtype=object)
    out = make().fit_transform(X)
    assert out.dtype == object
    assert out[1, 0] in ("a", "b") and isinstance(out[2, 1], float)


# ---- categories fixed at fit -------------------------------------------------


def test_a_label_column_missing_everywhere_is_filled_with_labels(make):
    fit = pd.DataFrame({"s": ["a", "b", "a", "b"], "x": [0.0, 1.0, 0.1, 1.1]})
    est = make().fit(fit)
    out = est.transform(pd.DataFrame({"s": [NAN, NAN], "x": [0.05, 1.05]}))
    assert set(out["s"]) <= {"a", "b"}


def test_one_row_gets_what_it_gets_inside_the_fit_table(make):
    frame = mixed_frame()
    est = make().fit(frame)
    if batch_dependence(est):
        pytest.skip(f"{type(est).__name__} {batch_dependence(est)}")
    whole = est.transform(frame)
    for r in [1, 2, 3, 7]:
        alone = est.transform(frame.iloc[[r]])
        pd.testing.assert_frame_equal(alone, whole.iloc[[r]])


def test_category_column_without_any_category_stays_missing(make):
    frame = pd.DataFrame({"c": pd.Categorical([None, None, None]), "x": [1.0, NAN, 3.0]})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # the empty column is named
        est = make().fit(frame)
        out = est.transform(frame)
    assert out["x"].notna().all()
    if "c" in out:  # dropped where keep_empty_features is False
        assert out["c"].isna().all()


def test_unseen_label_names_column_and_label(make):
    est = make().fit(pd.DataFrame({"colour": ["red", "blue", None], "x": [1.0, 2.0, 3.0]}))
    with pytest.raises(ValueError, match=r"'colour'.*'green'"):
        est.transform(pd.DataFrame({"colour": ["green"], "x": [1.0]}))


# ---- errors ----------------------------------------------------------------

ERRORS = {
    "infinity": ([[1.0, np.inf], [2.0, 3.0]], ValueError, "infinity"),
    "minus infinity": ([[1.0, -np.inf], [2.0, 3.0]], ValueError, "infinity"),
    "datetime column": (pd.DataFrame({"when": pd.date_range("2024", periods=2), "x": [1.0, NAN]}),
                        TypeError, "'when'"),
    "one-dimensional": (np.array([1.0, 2.0]), ValueError, "2D"),
}


@pytest.mark.parametrize("X,error,match", ERRORS.values(), ids=ERRORS.keys())
def test_bad_input_is_a_clear_error(make, X, error, match):
    with pytest.raises(error, match=match):
        make().fit(X)


def test_sparse_input_is_filled_if_the_tags_say_so_else_refused(make):
    est = make()
    X = sp.csr_matrix(np.eye(3))
    if est.__sklearn_tags__().input_tags.sparse:
        assert sp.issparse(est.fit_transform(X))
    else:
        with pytest.raises(TypeError, match="sparse"):
            est.fit(X)


@pytest.mark.parametrize("method", ["fit", "fit_transform"])
@pytest.mark.parametrize("failure", [RuntimeError("model failed"), KeyboardInterrupt()])
def test_failed_refit_leaves_the_previous_fit_whole(make, method, failure, monkeypatch):
    # The wider refit table passes validation; its model fit then fails, and
    # the column kinds it learned must not pair with the old models.
    frame = mixed_frame()
    est = make().fit(frame)
    before = est.transform(frame)
    wider = frame.assign(extra=np.arange(len(frame), dtype=float))

    def fail(self, Z):
        raise failure

    monkeypatch.setattr(type(est), "_fit_codes", fail)
    monkeypatch.setattr(type(est), "_fit_transform_codes", fail)
    with pytest.raises(type(failure)):
        getattr(est, method)(wider)
    monkeypatch.undo()
    assert est.n_features_in_ == frame.shape[1]
    pd.testing.assert_frame_equal(est.transform(frame), before)


@pytest.mark.parametrize("table", [
    pd.DataFrame({"a": [1.0, NAN, 3.0, 4.0], "b": [NAN, 2.0, 4.0, 5.0]}),
    np.array([[1.0, NAN], [NAN, 2.0], [3.0, 4.0], [4.0, 5.0]]),  # float64, C order: read in place
], ids=["frame", "array"])
def test_the_callers_table_is_left_as_it_was(make, table):
    before = table.copy()
    est = make()
    est.fit_transform(table)
    est.transform(table)
    if isinstance(table, pd.DataFrame):
        pd.testing.assert_frame_equal(table, before)
    else:
        np.testing.assert_array_equal(table, before)


def test_transform_before_fit_is_not_fitted(make):
    with pytest.raises(NotFittedError):
        make().transform([[1.0, 2.0]])


# ---- composition ------------------------------------------------------------------


def test_indicator_columns_follow_the_features_and_their_names(make):
    frame = mixed_frame()
    est = make().set_params(add_indicator=True).fit(frame)
    names = est.get_feature_names_out()
    assert list(names) == ["x", "y", "label", "kind", "missingindicator_x",
                           "missingindicator_label", "missingindicator_kind"]
    out = est.transform(frame)
    assert list(out.columns) == list(names)
    assert out["missingindicator_label"].tolist() == frame["label"].isna().tolist()


def test_set_output_pandas_names_array_results():
    est = KNNImputer().set_output(transform="pandas")
    out = est.fit_transform(np.array([[1.0, NAN], [2.0, 3.0], [3.0, 4.0]]))
    assert isinstance(out, pd.DataFrame) and list(out.columns) == ["x0", "x1"]


def test_pipeline_column_transformer_and_grid_search(make):
    frame = mixed_frame(80)
    target = frame["y"].fillna(0).to_numpy()
    features = frame.drop(columns="y")
    encode = ColumnTransformer([("num", "passthrough", ["x"])])
    pipe = make_pipeline(make(), encode, LinearRegression())
    search = GridSearchCV(pipe, {"columntransformer__remainder": ["drop"]}, cv=2, n_jobs=2)
    search.fit(features, target)
    assert search.predict(features).shape == (80,)
    inner = ColumnTransformer([("impute", make(), ["x", "label"])]).set_output(transform="pandas")
    assert not inner.fit_transform(features).isna().any().any()


# ---- progress -------------------------------------------------------------------


class RecordingBar:
    """Stands in for tqdm: keeps what the estimator asked of its bars."""

    made = []

    def __init__(self, total, desc, **options):
        self.total, self.desc, self.steps, self.closed = total, desc, 0, False
        self.made.append(self)

    def update(self, n=1):
        self.steps += n

    def close(self):
        self.closed = True


@pytest.mark.parametrize("make, fit_bar, transform_bar", [
    (KNNImputer, None, "KNN rows"),
    (SVMImputer, "SVM columns", "SVM columns"),
    (MICEImputer, "MICE iterations", "MICE iterations"),
    (MissForestImputer, "MissForest columns", None),  # one native call fills new rows
], ids=["knn", "svm", "mice", "forest"])
def test_verbose_work_drives_a_bar_to_its_end(make, fit_bar, transform_bar, monkeypatch):
    monkeypatch.setattr("tqdm.auto.tqdm", RecordingBar)
    monkeypatch.setattr(RecordingBar, "made", [])
    frame = mixed_frame()
    est = make(verbose=0).fit(frame)
    assert RecordingBar.made == []  # verbose=0 makes no bar at all

    est.set_params(verbose=1).fit(frame)
    fitted = list(RecordingBar.made)
    est.transform(frame)
    transformed = RecordingBar.made[len(fitted):]

    for bars, desc in ((fitted, fit_bar), (transformed, transform_bar)):
        assert [bar.desc for bar in bars] == ([desc] if desc else [])
        for bar in bars:
            # Every step reported, none beyond the total; early stops end short.
            assert bar.closed and 0 < bar.steps <= bar.total


# ---- pickling ---------------------------------------------------------------


def test_pickle_and_joblib_in_a_fresh_process(tmp_path):
    # One fresh interpreter for all estimators: starting one costs seconds.
    frame = mixed_frame()
    fitted = [make().fit(frame) for make in ESTIMATORS]
    expected = [est.transform(frame) for est in fitted]
    pickle_file, joblib_file, frame_file = (tmp_path / n for n in ("e.pkl", "e.joblib", "f.pkl"))
    pickle_file.write_bytes(pickle.dumps(fitted))
    joblib.dump(fitted, joblib_file)
    frame.to_pickle(frame_file)
    script = textwrap.dedent(f"""
        import pickle, joblib, pandas as pd
        frame = pd.read_pickle({str(frame_file)!r})
        a = [e.transform(frame) for e in pickle.loads(open({str(pickle_file)!r}, "rb").read())]
        b = [e.transform(frame) for e in joblib.load({str(joblib_file)!r})]
        pd.to_pickle((a, b), {str(tmp_path / "out.pkl")!r})
    """)
    subprocess.run([sys.executable, "-c", script], check=True)
    from_pickle, from_joblib = pd.read_pickle(tmp_path / "out.pkl")
    for want, a, b in zip(expected, from_pickle, from_joblib):
        pd.testing.assert_frame_equal(a, want)
        pd.testing.assert_frame_equal(b, want)


ALLOWED = (type(None), bool, int, float, str, bytes, list, tuple, dict, np.ndarray)


def test_fitted_state_holds_only_plain_values(make):
    state = make().fit(mixed_frame()).__getstate__()
    for key, value in state.items():
        assert isinstance(value, ALLOWED), key
        if isinstance(value, np.ndarray) and key != "feature_names_in_":
            assert value.dtype.kind in "biuf", key


def test_state_restores_without_pickle(make):
    frame = mixed_frame()
    est = make().fit(frame)
    restored = type(est).__new__(type(est))
    restored.__setstate__(est.__getstate__())
    pd.testing.assert_frame_equal(restored.transform(frame), est.transform(frame))


def malformed_states(state):
    n = state["n_features_in_"]
    yield "not a dict", [1, 2]
    yield "object inside", {**state, "categorical_": object()}
    yield "mask too short", {**state, "categorical_": np.zeros(n - 1, dtype=bool)}
    yield "categories disagree", {**state, "n_categories_": np.zeros(n, dtype=np.int64)}


@pytest.mark.parametrize("which", range(4))
def test_malformed_state_is_a_value_error(make, which):
    state = make().fit(mixed_frame()).__getstate__()
    name, bad = list(malformed_states(state))[which]
    with pytest.raises(ValueError):
        type(make()).__new__(type(make())).__setstate__(bad)
