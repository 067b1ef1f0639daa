"""MissForestImputer: accuracy against simple fills, categorical columns,
reproducibility, the stopping rule and traces, new tables, and its state."""

import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.datasets import load_iris
from sklearn.utils.estimator_checks import parametrize_with_checks

from norvale import MissForestImputer


def masked_iris(fraction=0.2, seed=0):
    truth = load_iris().data
    mask = np.random.default_rng(seed).random(truth.shape) < fraction
    return truth, np.where(mask, np.nan, truth), mask


def nrmse(truth, filled, mask):
    return np.mean([np.sqrt(np.mean((filled[mask[:, c], c] - truth[mask[:, c], c]) ** 2))
                    / truth[:, c].std() for c in range(truth.shape[1])])


def iris_frame(seed=0):
    """Iris with the species as a string column, a fifth of each column missing."""
    iris = load_iris(as_frame=True)
    frame = iris.data.copy()
    frame["species"] = iris.target_names[iris.target].astype(object)
    truth = frame.copy()
    rng = np.random.default_rng(seed)
    for column in frame.columns:
        frame.loc[rng.random(len(frame)) < 0.2, column] = np.nan
    return truth, frame


@parametrize_with_checks([MissForestImputer(n_estimators=10)])
def test_scikit_learn_checks(estimator, check):
    check(estimator)


def test_numeric_table_is_filled_far_better_than_by_means():
    truth, data, mask = masked_iris()
    filled = MissForestImputer(random_state=0).fit_transform(data)
    means = np.where(mask, np.nanmean(data, axis=0), data)
    assert np.array_equal(filled[~mask], truth[~mask])
    assert nrmse(truth, filled, mask) < 0.6 * nrmse(truth, means, mask)


def test_categorical_column_gets_labels_from_a_classification_forest():
    truth, frame = iris_frame()
    filled = MissForestImputer(random_state=0).fit_transform(frame)
    gaps = frame["species"].isna()
    assert set(filled["species"]) <= set(truth["species"])
    wrong = np.mean(filled.loc[gaps, "species"] != truth.loc[gaps, "species"])
    mode = frame["species"].mode()[0]
    assert wrong < 0.5 * np.mean(truth.loc[gaps, "species"] != mode)
    observed = frame.notna()
    assert all((filled[c][observed[c]] == truth[c][observed[c]]).all() for c in frame.columns)


def test_row_subsampling_grows_smaller_trees_that_still_learn():
    truth, data, mask = masked_iris()
    full = MissForestImputer(random_state=0).fit(data)
    sampled = MissForestImputer(max_samples=0.3, random_state=0).fit(data)
    means = np.where(mask, np.nanmean(data, axis=0), data)
    assert len(sampled.forests_) < 0.6 * len(full.forests_)
    assert nrmse(truth, sampled.transform(data), mask) < 0.6 * nrmse(truth, means, mask)


@pytest.mark.parametrize("rows, share", [(150, 1.0), (40_000, 12_500 / 40_000)])
def test_auto_sample_size_draws_all_rows_up_to_a_cap(rows, share):
    rng = np.random.default_rng(0)
    data = rng.normal(size=(rows, 3))
    data[:, 2] += data[:, 0]
    data[rng.random(data.shape) < 0.1] = np.nan
    settings = dict(n_estimators=3, max_iter=1, random_state=0)
    auto = MissForestImputer(**settings).fit_transform(data)
    explicit = MissForestImputer(max_samples=share, **settings).fit_transform(data)
    assert np.array_equal(auto, explicit)
    if share < 1:
        assert not np.array_equal(auto, MissForestImputer(max_samples=None, **settings).fit_transform(data))


def test_random_state_alone_fixes_the_result():
    _, data, _ = masked_iris()
    first = MissForestImputer(n_estimators=20, random_state=3).fit_transform(data)
    again = MissForestImputer(n_estimators=20, random_state=3).fit_transform(data)
    other = MissForestImputer(n_estimators=20, random_state=4).fit_transform(data)
    assert np.array_equal(first, again)
    assert not np.array_equal(first, other)


def test_iterations_stop_and_traces_describe_them():
    _, data, mask = masked_iris()
    est = MissForestImputer(n_estimators=20, random_state=0).fit(data)
    n_run = est.trace_values_.shape[0]
    assert 1 <= est.n_iter_ <= est.max_iter
    # Either every iteration ran, or one more ran and its change grew.
    assert n_run in (est.n_iter_, est.n_iter_ + 1)
    assert est.trace_values_.shape == (n_run, 4, 3)
    trace = est.trace_
    assert list(trace.columns) == ["iteration", "column", "mean", "sd", "change"]
    first = est.trace_values_[0]
    imputed_first = first[:, 0]
    assert np.all(np.isfinite(first)) and np.all(imputed_first > 0)
    assert MissForestImputer(n_estimators=5, max_iter=1).fit(data).n_iter_ == 1


def test_out_of_bag_errors_are_reported_per_column():
    _, frame = iris_frame()
    est = MissForestImputer(n_estimators=30, random_state=0).fit(frame)
    assert est.oob_error_.shape == (5,)
    assert np.all((est.oob_error_ > 0) & (est.oob_error_ < 0.8))


def test_new_rows_are_filled_with_the_fitted_forests():
    truth, data, mask = masked_iris()
    est = MissForestImputer(n_estimators=30, random_state=0).fit(data)
    rows = truth[::7].copy()
    rows[:, 2] = np.nan
    filled = est.transform(rows)
    assert np.array_equal(np.delete(filled, 2, axis=1), np.delete(rows, 2, axis=1))
    error = np.sqrt(np.mean((filled[:, 2] - truth[::7, 2]) ** 2)) / truth[:, 2].std()
    assert error < 0.4


def test_columns_without_observed_cells_get_a_fixed_fill():
    _, data, _ = masked_iris()
    data[:, 1] = np.nan
    filled = MissForestImputer(n_estimators=5, random_state=0).fit_transform(data)
    assert np.all(filled[:, 1] == 0.0) and not np.isnan(filled).any()


@pytest.mark.parametrize("table, observed", [
    (np.array([[3.25], [7.0], [np.nan], [3.25]]), {3.25, 7.0}),
    (np.array([["red"], ["blue"], [None], ["red"]], dtype=object), {"red", "blue"}),
], ids=["numbers", "labels"])
def test_a_one_column_table_fills_from_trees_that_are_single_leaves(table, observed):
    # No other column to split on: every tree is one leaf, its bootstrap
    # mean or majority (the growth once indexed an empty code table here).
    filled = MissForestImputer(n_estimators=3, random_state=0).fit_transform(table)
    gap = filled[2, 0]
    if isinstance(gap, str):
        assert gap in observed
    else:
        assert min(observed) <= gap <= max(observed)


@pytest.mark.parametrize("step", ["fit", "transform"])
def test_numbers_too_large_for_split_sums_are_refused_by_name(step):
    frame = pd.DataFrame({"a": [1.0, np.nan, 3.0, 4.0], "b": [1.0, 2.0, np.nan, 4.0]})
    huge = frame.copy()
    huge.loc[3, "b"] = -1e200
    est = MissForestImputer(n_estimators=3, random_state=0)
    with pytest.raises(ValueError, match=r"Input X holds -1e\+200 in column 'b'"):
        est.fit(huge) if step == "fit" else est.fit(frame).transform(huge)


def test_pickled_estimator_transforms_alike():
    _, frame = iris_frame()
    assert not hasattr(MissForestImputer(), "forests_")
    est = MissForestImputer(n_estimators=10, random_state=0).fit(frame)
    state = est.__getstate__()
    assert isinstance(state["forests_"], bytes) and "_forests" not in state
    restored = pickle.loads(pickle.dumps(est))
    assert restored.forests_ == est.forests_
    pd.testing.assert_frame_equal(restored.transform(frame), est.transform(frame))


@pytest.mark.parametrize("damage", ["truncate", "flip", "not_bytes", "renamed"])
def test_damaged_forest_state_is_a_value_error(damage):
    _, data, _ = masked_iris()
    state = MissForestImputer(n_estimators=3, random_state=0).fit(data).__getstate__()
    forests = state["forests_"]
    if damage == "truncate":
        state["forests_"] = forests[: len(forests) // 2]
    elif damage == "flip":
        # Three per-column sequences of 4 words (count + 4 x 8 bytes each),
        # the forest count, class count, tree count and node count, then the
        # root's value: its feature word follows and now reads past the table.
        raw = bytearray(forests)
        root_feature = 3 * 40 + 4 * 8 + 8
        raw[root_feature: root_feature + 4] = (1000).to_bytes(4, "little")
        state["forests_"] = bytes(raw)
    elif damage == "renamed":
        state["_forests"] = state.pop("forests_")
    else:
        state["forests_"] = "text"
    with pytest.raises(ValueError):
        MissForestImputer.__new__(MissForestImputer).__setstate__(state)


def test_a_candidate_that_cannot_split_does_not_end_the_branch():
    # One candidate per split: once a node is pure in the binary column, a
    # split drawing it must draw again, or y = x² is learnt as a step.
    rng = np.random.default_rng(0)
    x = rng.uniform(-3, 3, 400)
    y = x ** 2 + rng.normal(0, 0.2, 400)
    table = np.column_stack([x, (x > 0).astype(float), y])
    gaps = rng.random(400) < 0.25
    table[gaps, 2] = np.nan
    filled = MissForestImputer(n_estimators=20, max_features=1, random_state=0).fit_transform(table)
    assert np.sqrt(np.mean((filled[gaps, 2] - x[gaps] ** 2) ** 2)) < 0.3


def test_fills_of_a_zero_one_column_stay_inside_zero_and_one():
    # Leaf means taken around an offset, and tree shares summed, used to
    # round to -4e-17 or 1.0000000000000002.
    rng = np.random.default_rng(0)
    flag = (rng.random(2000) < 0.3).astype(float)
    table = np.column_stack([rng.normal(size=2000), flag, rng.normal(size=2000) + flag])
    table[rng.random(2000) < 0.3, 1] = np.nan
    filled = MissForestImputer(n_estimators=50, random_state=0).fit_transform(table)[:, 1]
    assert filled.min() >= 0.0 and filled.max() <= 1.0


def test_work_a_forest_cannot_do_is_refused_before_any_tree():
    ids = pd.DataFrame({"visitor": [f"v{i}" for i in range(120)], "x": np.arange(120.0)})
    ids.loc[::3, "x"] = np.nan
    with pytest.raises(ValueError, match=r"column 'visitor' looks like an identifier \(120 labels"):
        MissForestImputer().fit(ids)
    wide = np.ones((3, 1001))
    wide[0] = np.nan  # every column has a gap: 100 trees x 10 iterations x 1001 columns
    with pytest.raises(ValueError, match=r"would grow 1,001,000 trees"):
        MissForestImputer().fit(wide)
