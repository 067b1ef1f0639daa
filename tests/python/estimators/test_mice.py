"""MICEImputer against scikit-learn's estimator checks, an independent numpy
loop of the same chained equations, and its own replay, seeds, traces and
fitted state."""

from __future__ import annotations

import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.datasets import load_breast_cancer, load_iris
from sklearn.linear_model import BayesianRidge, Ridge
from sklearn.utils.estimator_checks import parametrize_with_checks

from norvale import MICEImputer, _chained, multiple_imputations

METHODS = ["linear", "ridge", "norm", "pmm"]
DETERMINISTIC = ["linear", "ridge", "bayesian_ridge"]


@parametrize_with_checks([MICEImputer(max_iter=3), MICEImputer(method="linear", max_iter=3),
                          MICEImputer(method="pmm", max_iter=3, random_state=0)])
def test_scikit_learn_estimator_checks(estimator, check):
    check(estimator)


def masked(X: np.ndarray, fraction: float, seed: int) -> np.ndarray:
    rng = np.random.default_rng(seed)
    out = X.astype(float).copy()
    out[rng.random(out.shape) < fraction] = np.nan
    return out


@pytest.fixture(scope="module")
def iris_frame() -> pd.DataFrame:
    """Iris with its species as a string column, 20 % of cells missing."""
    iris = load_iris(as_frame=True)
    frame = iris.data.copy()
    frame["species"] = iris.target_names[iris.target].astype(object)
    rng = np.random.default_rng(3)
    return frame.mask(rng.random(frame.shape) < 0.2)


def small_mixed(seed: int = 0) -> np.ndarray:
    """Correlated numeric columns and a three-category column (codes)."""
    rng = np.random.default_rng(seed)
    z = rng.normal(size=(40, 1))
    numeric = z @ np.array([[1.0, -2.0, 0.5]]) + 0.3 * rng.normal(size=(40, 3))
    labels = np.digitize(z[:, 0] + 0.5 * rng.normal(size=40), [-0.5, 0.5]).astype(float)
    X = np.column_stack([numeric[:, :2], labels, numeric[:, 2]])
    X[rng.random(X.shape) < 0.2] = np.nan
    X[0] = np.where(np.isnan(X[0]), 0.0, X[0])
    return X


def numpy_chained(X, categorical, max_iter, fit_column):
    """Gauss–Seidel chained equations written out with numpy: columns in
    ascending order, categorical predictors one-hot, categorical targets by
    one-vs-rest least squares over the observed labels."""
    missing = np.isnan(X)
    W = X.copy()
    for c in range(X.shape[1]):
        observed = X[~missing[:, c], c]
        if c in categorical:
            values, counts = np.unique(observed, return_counts=True)
            W[missing[:, c], c] = values[np.argmax(counts)]
        else:
            W[missing[:, c], c] = observed.mean()
    for _ in range(max_iter):
        for c in range(X.shape[1]):
            blocks = [np.ones((len(X), 1))]
            for j in range(X.shape[1]):
                if j == c:
                    continue
                blocks.append(np.eye(categorical[j])[W[:, j].astype(int)] if j in categorical
                              else W[:, [j]])
            design, rows = np.hstack(blocks), ~missing[:, c]
            if c in categorical:
                classes = np.unique(X[rows, c])
                target = (X[rows, c][:, None] == classes).astype(float)
                weights = np.linalg.lstsq(design[rows], target, rcond=None)[0]
                W[~rows, c] = classes[np.argmax(design[~rows] @ weights, axis=1)]
            else:
                W[~rows, c] = fit_column(design[rows], X[rows, c], design[~rows])
    return W


def least_squares_column(train, target, test):
    return test @ np.linalg.lstsq(train, target, rcond=None)[0]


def ridge_column(train, target, test):
    # The ones column is dropped: scikit-learn fits the unpenalised intercept.
    model = Ridge(alpha=0.7, solver="svd").fit(train[:, 1:], target)
    return model.predict(test[:, 1:])


def bayesian_ridge_column(train, target, test):
    return BayesianRidge().fit(train[:, 1:], target).predict(test[:, 1:])


@pytest.mark.parametrize("numeric_only", [False, True], ids=["one-hot", "numeric"])
@pytest.mark.parametrize("method, fit_column", [("linear", least_squares_column),
                                                  ("ridge", ridge_column),
                                                  ("bayesian_ridge", bayesian_ridge_column)])
def test_columns_update_in_order_as_an_independent_numpy_loop(method, fit_column, numeric_only):
    X, categorical = small_mixed(), {2: 3}
    if numeric_only:
        # Numeric predictors alone, one column far from zero: the engine
        # solves these models on its running cross-products.
        X, categorical = X[:, [0, 1, 3]] + np.array([0.0, 1e4, 0.0]), {}
    imputer = MICEImputer(method=method, alpha=0.7, max_iter=4,
                          categorical_features=list(categorical) or None)
    ours = imputer.fit_transform(X)
    expected = numpy_chained(X, categorical, 4, fit_column)
    np.testing.assert_allclose(ours, expected, rtol=1e-7, atol=1e-9)


@pytest.mark.parametrize("method", DETERMINISTIC)
def test_transform_of_the_fit_table_replays_fit_transform(method, iris_frame):
    imputer = MICEImputer(method=method, random_state=1)
    filled = imputer.fit_transform(iris_frame)
    pd.testing.assert_frame_equal(imputer.transform(iris_frame), filled)
    # Rows imputed alone or reordered get what they got inside the fit table.
    pd.testing.assert_frame_equal(imputer.transform(iris_frame.iloc[5:9]), filled.iloc[5:9])
    pd.testing.assert_frame_equal(imputer.transform(iris_frame.iloc[::-1]), filled.iloc[::-1])


def test_twin_columns_get_equal_slopes():
    rng = np.random.default_rng(2)
    z = rng.normal(size=5)
    X = np.column_stack([z, z, 3 * z + 0.1 * rng.normal(size=5)])
    X[0, 2] = np.nan
    # A predictor matrix is used as given: the twins stay (automatically the
    # second would be left out as collinear) and least squares splits the slope.
    imputer = MICEImputer(method="linear", max_iter=1, predictors=np.ones((3, 3))).fit(X)
    intercept_and_slopes = imputer.coefficients_[0, 2, :3]
    design = np.column_stack([np.ones(4), X[1:, :2]])
    expected = np.linalg.lstsq(design, X[1:, 2], rcond=None)[0]
    np.testing.assert_allclose(intercept_and_slopes, expected, atol=1e-10)
    assert intercept_and_slopes[1] == pytest.approx(intercept_and_slopes[2])


def test_seeds_fix_the_donor_draws(iris_frame):
    def draw(seed):
        return MICEImputer(method="pmm", random_state=seed).fit_transform(iris_frame)

    first = draw(7)
    pd.testing.assert_frame_equal(first, draw(7))
    assert not first.equals(draw(8))
    # Every imputed number is an observed value of its column.
    for column in iris_frame.columns[:4]:
        imputed = first.loc[iris_frame[column].isna(), column]
        assert imputed.isin(iris_frame[column].dropna()).all()


def test_categorical_column_gets_observed_labels_at_least_as_well_as_the_mode(iris_frame):
    truth = load_iris().target_names[load_iris().target]
    hidden = iris_frame["species"].isna().to_numpy()
    filled = MICEImputer(method="ridge").fit_transform(iris_frame)["species"]
    assert set(filled) <= set(iris_frame["species"].dropna())
    ours = np.mean(filled.to_numpy()[hidden] == truth[hidden])
    mode = iris_frame["species"].mode()[0]
    assert ours >= np.mean(truth[hidden] == mode)
    assert ours > 0.8


# Ridge with a label column reads the trace from the table after each
# iteration; least squares on numeric columns takes it as the visits write.
@pytest.mark.parametrize("method, categorical", [("ridge", [2]), ("linear", [])])
def test_trace_matches_the_tables_of_each_iteration(method, categorical):
    X = small_mixed(1)
    missing = np.isnan(X)
    fitted = MICEImputer(method=method, max_iter=3, categorical_features=categorical).fit(X)
    tables = [MICEImputer(method=method, max_iter=t, categorical_features=categorical).fit_transform(X)
              for t in range(4)]
    for t in range(1, 4):
        for c in range(X.shape[1]):
            now, before = tables[t][missing[:, c], c], tables[t - 1][missing[:, c], c]
            row = fitted.trace_values_[t - 1, c]
            if c in categorical:
                assert np.isnan(row[:2]).all()
                assert row[2] == pytest.approx(np.mean(now != before))
            else:
                expected = [now.mean(), now.std(), np.sqrt(np.mean((now - before) ** 2))]
                np.testing.assert_allclose(row, expected, rtol=1e-9, atol=1e-12)
    trace = fitted.trace_
    assert list(trace.columns) == ["iteration", "column", "mean", "sd", "change"]
    assert len(trace) == 3 * X.shape[1] and trace["iteration"].max() == 3


def test_trace_that_let_its_row_index_go_lists_the_runs_it_reads_again():
    rng = np.random.default_rng(5)
    working = rng.normal(size=(30, 4))
    missing = rng.random((30, 4)) < 0.3
    missing[:, 2] = False  # no imputed cells: a NaN row, read or not
    kept = _chained._Trace(working, missing, np.zeros(4))
    released = _chained._Trace(working, missing, np.zeros(4), taken_by_engine=True)
    assert released.rows is None
    for step in range(3):
        working[missing] += 0.5 * step + rng.normal(size=missing.sum())
        # The engine took column 1's row (a copy of the kept trace's) and
        # remembered its cells; the others are read from the table.
        expected = kept.record(working)
        released.during_iteration()
        released.row[1] = expected[1]
        released.previous[kept.offsets[1]:kept.offsets[2]] = working[missing[:, 1], 1]
        released.taken[1] = 1
        np.testing.assert_array_equal(released.record(working), expected)
        np.testing.assert_array_equal(released.previous, kept.previous)
    assert not released.listed[1]


@pytest.mark.parametrize("order", ["C", "F"])
@pytest.mark.parametrize("share", [0.0, 0.3, 1.0])
def test_missing_rows_are_listed_column_by_column_across_blocks(monkeypatch, order, share):
    # Blocks of 7 rows: runs of a column cross block boundaries.
    monkeypatch.setattr(_chained, "_INDEX_ROWS", 7)
    mask = np.asarray(np.random.default_rng(3).random((45, 4)) < share, order=order)
    mask[:, 1] = False
    rows, offsets = _chained._missing_rows_by_column(mask)
    assert rows.dtype == np.int64 and offsets.dtype == np.int64 and offsets[-1] == rows.size
    for j in range(mask.shape[1]):
        np.testing.assert_array_equal(rows[offsets[j]:offsets[j + 1]], np.flatnonzero(mask[:, j]))


def test_trace_is_nan_for_complete_columns(iris_frame):
    frame = iris_frame.assign(**{"sepal length (cm)": load_iris().data[:, 0]})
    trace = MICEImputer(max_iter=2).fit(frame).trace_
    complete = trace[trace["column"] == "sepal length (cm)"]
    assert complete[["mean", "sd", "change"]].isna().all().all()


def test_replay_keeps_near_collinear_tables_stable():
    data = load_breast_cancer().data
    rng = np.random.default_rng(0)
    X = masked(data, 0.2, 0)
    order = rng.permutation(len(X))
    train, test = order[: int(0.7 * len(X))], order[int(0.7 * len(X)):]
    filled = MICEImputer(method="linear").fit(X[train]).transform(X[test])
    hidden = np.isnan(X[test])
    errors, means = [], []
    for c in range(X.shape[1]):
        truth = data[test][hidden[:, c], c]
        scale = data[test][:, c].std()
        errors.append(np.sqrt(np.mean((filled[hidden[:, c], c] - truth) ** 2)) / scale)
        means.append(np.sqrt(np.mean((np.nanmean(X[train][:, c]) - truth) ** 2)) / scale)
    assert np.mean(errors) < 0.8 * np.mean(means)


def test_max_iter_zero_is_the_starting_fill(iris_frame):
    filled = MICEImputer(method="ridge", max_iter=0).fit_transform(iris_frame)
    assert filled["petal width (cm)"].isna().sum() == 0
    hidden = iris_frame["petal width (cm)"].isna()
    assert (filled.loc[hidden, "petal width (cm)"] ==
            iris_frame["petal width (cm)"].mean()).all()


@pytest.fixture
def frame_with_empty_columns():
    return pd.DataFrame({
        "x": [1.0, 2.0, np.nan, 4.0, 5.0],
        "y": [2.0, np.nan, 6.0, 8.0, 10.0],
        "never": pd.Series([np.nan] * 5),
        "label": pd.Categorical([None] * 5, categories=["a", "b"]),
    })


@pytest.mark.parametrize("method", METHODS)
def test_kept_columns_never_observed_stay_empty_or_zero_and_warn(frame_with_empty_columns, method):
    imputer = MICEImputer(method=method, random_state=0, keep_empty_features=True)
    with pytest.warns(UserWarning, match="'never' has no observed value and is filled with 0"):
        filled = imputer.fit_transform(frame_with_empty_columns)
    assert (filled["never"] == 0).all()
    assert filled["label"].isna().all()
    assert filled[["x", "y"]].notna().all().all()
    # Neither predicts anything.
    assert imputer.predictors_[:, 2:].sum() == 0


def test_columns_never_observed_are_dropped_by_default(frame_with_empty_columns):
    with pytest.warns(UserWarning, match=r"Skipping features without any observed values: \['never', 'label'\]"):
        filled = MICEImputer(random_state=0).fit_transform(frame_with_empty_columns)
    assert list(filled.columns) == ["x", "y"]


@pytest.mark.parametrize("key, bad", [
    ("class_coefficients_", np.zeros((10, 3), dtype=np.float32)),
    ("column_coefficients_", np.full((10, 0), np.nan)),
    ("observed_labels_", np.ones(2, dtype=bool)),
    ("model_format_", 3),
    ("match_offsets_", np.array([0, 5, 1, 2, 3, 4], dtype=np.int64)),
    ("sigmas_", np.full((10, 5), -1.0)),
    ("methods_", np.array([5, 3, 3, 3, 3], dtype=np.uint8)),
    ("initial_fill_", np.array([1.0, 2.0, 3.0, 4.0, 9.0])),
    ("seed_", -1),
    ("n_iter_", 200_000),
    ("trace_values_", np.full((10, 5, 3), np.inf)),
])
def test_malformed_state_is_refused(iris_frame, key, bad):
    state = MICEImputer(method="pmm").fit(iris_frame).__getstate__()
    state[key] = bad
    with pytest.raises(ValueError, match="malformed"):
        MICEImputer.__new__(MICEImputer).__setstate__(state)


def format_1_state(fitted) -> dict:
    """The state of a fit as norvale saved it with dense model blocks."""
    state = fitted.__getstate__()
    for key in ("model_format_", "column_coefficients_", "class_coefficients_", "observed_labels_"):
        del state[key]
    state["coefficients_"] = fitted.coefficients_
    return state


def test_a_state_of_the_dense_model_format_loads_and_fills_alike(iris_frame):
    fitted = MICEImputer(method={"species": "logreg"}, random_state=0).fit(iris_frame)
    restored = MICEImputer.__new__(MICEImputer)

    restored.__setstate__(format_1_state(fitted))

    pd.testing.assert_frame_equal(restored.transform(iris_frame), fitted.transform(iris_frame))


@pytest.mark.parametrize("edit, message", [
    # NaN stands for a whole model row of a label never observed.
    (lambda s: s["coefficients_"].__setitem__((0, -1, 1), np.nan), "NaN weight"),
    (lambda s: s.__setitem__("coefficients_", s["coefficients_"][:, :-1]), "one block of"),
    (lambda s: s.pop("methods_"), "before its columns had methods"),
])
def test_a_damaged_or_older_dense_state_is_refused_by_name(iris_frame, edit, message):
    state = format_1_state(MICEImputer(random_state=0).fit(iris_frame))
    edit(state)
    with pytest.raises(ValueError, match=message):
        MICEImputer.__new__(MICEImputer).__setstate__(state)


@pytest.fixture(scope="module")
def many_labels() -> pd.DataFrame:
    """600 rows: a number and two text columns of 48 and 40 labels, the first
    binned from the number, 10 % of the cells missing."""
    rng = np.random.default_rng(5)
    factor = rng.normal(size=600)
    frame = pd.DataFrame({
        "x": factor + 0.3 * rng.normal(size=600),
        "a": [f"a{k:02d}" for k in np.clip(((factor + 3) * 8).astype(int), 0, 47)],
        "b": [f"b{k:02d}" for k in rng.integers(0, 40, 600)],
    })
    return frame.mask(rng.random(frame.shape) < 0.1)


@pytest.mark.parametrize("method", ["ridge", "linear", "pmm"])
def test_many_label_columns_fit_store_compactly_and_round_trip(many_labels, method):
    imputer = MICEImputer(method=method, max_iter=3, random_state=0)
    filled = imputer.fit_transform(many_labels)
    assert filled.notna().all().all()
    # The stored models hold each column's observed labels over its
    # predictors' features: far less than the dense blocks they stand for.
    stored = imputer.column_coefficients_.nbytes + imputer.class_coefficients_.nbytes
    assert stored < imputer.coefficients_.nbytes / 3
    restored = pickle.loads(pickle.dumps(imputer))
    np.testing.assert_array_equal(restored.coefficients_, imputer.coefficients_)
    pd.testing.assert_frame_equal(restored.transform(many_labels), imputer.transform(many_labels))
    if method in DETERMINISTIC:
        pd.testing.assert_frame_equal(imputer.transform(many_labels), filled)
    # "a" follows x: its filled labels sit next to x's bin far more often
    # than the 19 % that labels drawn at random would.
    hidden = many_labels["a"].isna() & many_labels["x"].notna()
    codes = filled.loc[hidden, "a"].str[1:].astype(int)
    expected = np.clip(((many_labels.loc[hidden, "x"] + 3) * 8).astype(int), 0, 47)
    assert (np.abs(codes - expected) <= 4).mean() > 0.3


def test_multiple_imputations_draw_differently_and_keep_traces(iris_frame):
    template = MICEImputer(method="pmm", max_iter=3)
    tables = multiple_imputations(template, iris_frame, m=3, random_state=0)
    assert len(tables) == 3 and len(tables.estimators) == 3
    assert not tables[0].equals(tables[1])
    again = multiple_imputations(template, iris_frame, m=3, random_state=0)
    for first, second in zip(tables, again):
        pd.testing.assert_frame_equal(first, second)
    trace = tables.trace_
    assert sorted(trace["draw"].unique()) == [1, 2, 3]
    assert len(trace) == 3 * 3 * iris_frame.shape[1]


def test_multiple_imputations_rejects_estimators_without_a_seed(iris_frame):
    from norvale import SimpleImputer

    with pytest.raises(TypeError, match="random_state"):
        multiple_imputations(SimpleImputer(), iris_frame, m=2)

