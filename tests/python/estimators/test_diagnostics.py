"""Trace frames and the diagnostic plots, on synthetic traces and a small fake imputer."""

import io
import os
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest
from sklearn.base import BaseEstimator

import norvale

from norvale.diagnostics import collect_traces, plot_convergence, plot_distributions, trace_frame

NAN = np.nan


def imputed_cell_trace(tables, mask):
    """(n_iterations, n_features, 3) mean, sd and mean absolute change of the imputed cells."""
    values = np.full((len(tables), mask.shape[1], 3), NAN)
    for it, table in enumerate(tables):
        for j in np.flatnonzero(mask.any(axis=0)):
            cells = table[mask[:, j], j]
            values[it, j, 0] = cells.mean()
            values[it, j, 1] = cells.std(ddof=1)
            if it:
                values[it, j, 2] = np.abs(cells - tables[it - 1][mask[:, j], j]).mean()
    return values


def test_trace_frame_matches_a_direct_computation_on_a_small_table():
    mask = np.array([[True, False, False], [True, False, True], [False, False, True]])
    tables = [np.array([[1.0, 5.0, 7.0], [3.0, 6.0, 2.0], [9.0, 7.0, 4.0]]),
              np.array([[2.0, 5.0, 7.0], [6.0, 6.0, 3.0], [9.0, 7.0, 4.0]])]
    frame = trace_frame(imputed_cell_trace(tables, mask), ["a", "b", "c"])

    rows = []
    for it, table in enumerate(tables, start=1):
        for j, name in enumerate("abc"):
            cells = pd.Series(table[mask[:, j], j], dtype=float)
            before = pd.Series(tables[it - 2][mask[:, j], j], dtype=float)
            change = (cells - before).abs().mean() if it > 1 and len(cells) else NAN
            rows.append({"iteration": it, "column": name, "mean": cells.mean(),
                         "sd": cells.std(), "change": change})
    expected = pd.DataFrame(rows).astype({"column": object})
    pd.testing.assert_frame_equal(frame, expected)
    # the untouched column b keeps its rows, all NaN
    assert frame.loc[frame.column == "b", ["mean", "sd", "change"]].isna().all(axis=None)


def test_trace_frame_labels_by_index_and_appends_the_draw():
    values = np.arange(12.0).reshape(2, 2, 3)
    frame = trace_frame(values, draw=3)
    assert list(frame.columns) == ["iteration", "column", "mean", "sd", "change", "draw"]
    assert frame.column.tolist() == [0, 1, 0, 1]
    assert frame.iteration.tolist() == [1, 1, 2, 2]
    assert (frame.draw == 3).all() and frame.draw.dtype == np.int64
    np.testing.assert_array_equal(frame[["mean", "sd", "change"]].to_numpy(),
                                  values.reshape(4, 3))


@pytest.mark.parametrize("values, names, message", [
    (np.zeros((2, 3)), None, "shape"),
    (np.zeros((2, 3, 2)), None, "shape"),
    (np.zeros((2, 3, 3)), ["a", "b"], "2 names for 3 columns"),
])
def test_trace_frame_rejects_malformed_traces(values, names, message):
    with pytest.raises(ValueError, match=message):
        trace_frame(values, names)


class TracedImputer(BaseEstimator):
    """Fills numeric cells with the column mean and labels with the first label, and records
    a made-up trace shaped like the iterative imputers' (mean, sd, change per iteration)."""

    def __init__(self, max_iter=4, random_state=0):
        self.max_iter = max_iter
        self.random_state = random_state

    def fit(self, X, y=None):
        frame = pd.DataFrame(X)
        if isinstance(X, pd.DataFrame):
            self.feature_names_in_ = np.asarray(frame.columns, dtype=object)
        self.n_features_in_ = frame.shape[1]
        self.categorical_ = np.array([not pd.api.types.is_numeric_dtype(frame[c]) for c in frame])
        self.categories_ = [sorted(frame[c].dropna().unique()) if cat else None
                            for c, cat in zip(frame, self.categorical_)]
        self.fill_ = [cats[0] if cats else frame[c].mean()
                      for c, cats in zip(frame, self.categories_)]
        rng = np.random.default_rng(self.random_state)
        values = np.full((self.max_iter, self.n_features_in_, 3), NAN)
        for j, column in enumerate(frame):
            if not frame[column].isna().any():
                continue
            if not self.categorical_[j]:
                values[:, j, 0] = self.fill_[j] + rng.normal(size=self.max_iter)
                values[:, j, 1] = rng.uniform(0.5, 1.5, self.max_iter)
            values[1:, j, 2] = rng.uniform(0, 0.3, self.max_iter - 1)
        self.trace_values_ = values
        self.n_iter_ = self.max_iter
        return self

    def transform(self, X):
        frame = pd.DataFrame(X).copy()
        for column, fill in zip(frame, self.fill_):
            frame[column] = frame[column].fillna(fill)
        return frame if isinstance(X, pd.DataFrame) else frame.to_numpy()


@pytest.fixture
def mixed_frame():
    """A numeric column with 3 gaps, a complete one, a label column with 2 gaps, 12 rows."""
    rng = np.random.default_rng(1)
    a = rng.normal(10, 2, 12)
    a[[0, 4, 7]] = NAN
    colour = np.array(["red", "blue", "green", "red"] * 3, dtype=object)
    colour[[2, 9]] = None
    return pd.DataFrame({"a": a, "full": np.arange(12.0), "colour": colour})


def titles(figure):
    return [axes.get_title() for axes in figure.axes]


def legend_texts(legend):
    return [text.get_text() for text in legend.get_texts()]


def test_convergence_draws_mean_and_sd_per_column_and_one_line_per_draw(mixed_frame):
    draws = [TracedImputer(random_state=k).fit(mixed_frame) for k in range(3)]
    figure = plot_convergence(draws)

    # the complete column gets no panel; the label column has only the share changed
    assert titles(figure) == ["a: mean", "a: sd", "colour: share of labels changed"]
    for axes in figure.axes:
        assert len(axes.get_lines()) == 3
    np.testing.assert_array_equal(figure.axes[1].get_lines()[2].get_ydata(),
                                  draws[2].trace_values_[:, 0, 1])
    np.testing.assert_array_equal(figure.axes[0].get_lines()[0].get_xdata(), [1, 2, 3, 4])
    assert figure.axes[-1].get_xlabel() == "iteration"
    assert legend_texts(figure.legends[0]) == ["draw 1", "draw 2", "draw 3"]
    assert "Convergence" in figure._suptitle.get_text()


@pytest.mark.parametrize("as_source", [
    lambda est: est,
    lambda est: est.trace_values_,
    lambda est: trace_frame(est.trace_values_, est.feature_names_in_, draw=7),
], ids=["estimator", "array", "frame"])
def test_convergence_takes_one_trace_in_any_form(mixed_frame, as_source):
    estimator = TracedImputer().fit(mixed_frame)
    figure = plot_convergence(as_source(estimator))
    assert len(figure.axes) == 3
    assert all(len(axes.get_lines()) == 1 for axes in figure.axes)
    assert not figure.legends  # one draw needs no legend


def test_collect_traces_numbers_draws_of_a_list(mixed_frame):
    draws = [TracedImputer(random_state=k).fit(mixed_frame) for k in range(2)]
    frame = collect_traces(draws)
    assert frame.draw.tolist() == [1] * 12 + [2] * 12
    kept = collect_traces([trace_frame(d.trace_values_, draw=k) for k, d in zip((5, 9), draws)])
    assert sorted(set(kept.draw)) == [5, 9]


def test_convergence_shows_the_chosen_columns(mixed_frame):
    figure = plot_convergence(TracedImputer().fit(mixed_frame), columns="a")
    assert titles(figure) == ["a: mean", "a: sd"]


@pytest.mark.parametrize("source, columns, message", [
    (lambda X: TracedImputer().fit(X), ["full"], "no recorded trace"),
    (lambda X: TracedImputer().fit(X.dropna()), None, "no column"),
    (lambda X: object(), None, "has no convergence trace"),
    (lambda X: [], None, "empty"),
    (lambda X: pd.DataFrame({"iteration": [1], "column": ["a"]}), None, "missing"),
])
def test_convergence_refuses_what_it_cannot_draw(mixed_frame, source, columns, message):
    with pytest.raises(ValueError, match=message):
        plot_convergence(source(mixed_frame), columns=columns)


def test_distributions_compare_imputed_and_observed_per_column(mixed_frame):
    estimator = TracedImputer().fit(mixed_frame)
    filled = estimator.transform(mixed_frame)
    filled.loc[[0, 4, 7], "a"] = [1.0, 2.0, 30.0]  # spread the imputed cells out
    figure = plot_distributions(estimator, mixed_frame, filled)

    numeric, labels = figure.axes
    assert titles(figure) == ["a (3 imputed)", "colour (2 imputed)"]
    assert (numeric.get_xlabel(), numeric.get_ylabel()) == ("value", "density")
    assert (labels.get_xlabel(), labels.get_ylabel()) == ("label", "share of cells")
    assert legend_texts(numeric.get_legend()) == ["observed (n=9)", "imputed (n=3)"]
    assert legend_texts(labels.get_legend()) == ["observed (n=10)", "imputed (n=2)"]
    # density histograms: observed filled bars and the imputed outline each have area one
    (bars,) = numeric.containers
    assert sum(bar.get_height() * bar.get_width() for bar in bars) == pytest.approx(1.0)
    x, y = numeric.patches[-1].get_xy().T
    assert abs(np.dot(x, np.roll(y, 1)) - np.dot(y, np.roll(x, 1))) / 2 == pytest.approx(1.0)
    # bars: share of each label (fitted order: blue, green, red) among observed and imputed cells
    assert [tick.get_text() for tick in labels.get_xticklabels()] == ["blue", "green", "red"]
    observed, imputed = labels.containers
    assert [bar.get_height() for bar in observed] == pytest.approx([0.2, 0.2, 0.6])
    assert [bar.get_height() for bar in imputed] == pytest.approx([1.0, 0.0, 0.0])


def test_distributions_impute_a_plain_array_and_ignore_indicator_columns():
    X = np.array([[1.0, NAN], [2.0, 4.0], [NAN, 5.0], [4.0, 8.0]])
    estimator = TracedImputer().fit(X)
    figure = plot_distributions(estimator, X)
    assert titles(figure) == ["0 (1 imputed)", "1 (1 imputed)"]

    with_indicators = np.hstack([estimator.transform(X), np.isnan(X)])
    figure = plot_distributions(None, X, with_indicators, columns=[1])
    assert titles(figure) == ["1 (1 imputed)"]


@pytest.mark.parametrize("X, columns, message", [
    (np.ones((3, 2)), None, "no missing cells"),
    (np.array([[1.0, NAN], [2.0, 3.0]]), [0], "no missing cells"),
    (np.array([1.0, NAN]), None, "two-dimensional"),
])
def test_distributions_refuse_what_they_cannot_draw(X, columns, message):
    with pytest.raises(ValueError, match=message):
        plot_distributions(None, X, np.nan_to_num(X), columns=columns)


def test_plots_render_to_png_without_pyplot_or_a_window():
    script = """
import io, sys
import numpy as np
import norvale.diagnostics as d
assert "matplotlib" not in sys.modules, "imported before a plot was asked for"
X = np.array([[1.0, np.nan], [2.0, 4.0], [np.nan, 5.0]])
trace = np.random.default_rng(0).normal(size=(5, 2, 3))
for figure in (d.plot_convergence([trace, trace + 1]), d.plot_distributions(None, X, np.nan_to_num(X))):
    buffer = io.BytesIO()
    figure.savefig(buffer, format="png")
    assert buffer.getvalue().startswith(b"\\x89PNG")
assert "matplotlib.pyplot" not in sys.modules
"""
    # No display and a GUI backend asked for: only pyplot would try to use it.
    # The rest of the environment stays (PYTHONPATH, sanitizer preloads).
    env = {k: v for k, v in os.environ.items() if k != "DISPLAY"} | {"MPLBACKEND": "TkAgg"}
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env)
    assert run.returncode == 0, run.stderr


def test_collect_traces_reads_a_multiple_imputation_result(mixed_frame):
    class Draws(list):  # shaped like norvale.multiple_imputations' result: tables plus trace_
        pass

    estimators = [TracedImputer(random_state=k).fit(mixed_frame) for k in range(2)]
    draws = Draws(estimator.transform(mixed_frame) for estimator in estimators)
    draws.trace_ = pd.concat([trace_frame(e.trace_values_, e.feature_names_in_, draw=k)
                              for k, e in enumerate(estimators, start=1)])
    figure = plot_convergence(draws)
    assert [len(axes.get_lines()) for axes in figure.axes] == [2, 2, 2]


def test_mice_trace_matches_the_imputed_cells_of_each_iteration():
    # linear chained equations are deterministic, so the run stopped after k iterations
    # shows exactly what the k-th row of a longer run's trace recorded
    rng = np.random.default_rng(3)
    X = rng.normal(size=(30, 3)) @ np.array([[1.0, 0.6, 0.2], [0.0, 1.0, 0.5], [0.0, 0.0, 1.0]])
    X[rng.random(X.shape) < 0.25] = NAN
    X[:, 2] = np.where(np.isnan(X[:, 2]), 0.0, X[:, 2])  # one complete column
    missing = np.isnan(X)
    frame = norvale.MICEImputer(method="ridge", max_iter=3).fit(X).trace_
    tables = [norvale.MICEImputer(method="ridge", max_iter=k).fit_transform(X) for k in (1, 2, 3)]

    for k in (2, 3):
        recorded = frame[frame.iteration == k].set_index("column")
        for j in (0, 1):
            cells = tables[k - 1][missing[:, j], j]
            step = cells - tables[k - 2][missing[:, j], j]
            assert recorded.loc[j, "mean"] == pytest.approx(cells.mean())
            assert recorded.loc[j, "sd"] == pytest.approx(cells.std())
            assert recorded.loc[j, "change"] == pytest.approx(np.sqrt(np.mean(step ** 2)), abs=1e-12)
        assert recorded.loc[2, ["mean", "sd", "change"]].isna().all()
    assert len(plot_convergence(frame).axes) == 4


@pytest.mark.parametrize("estimator", [norvale.MICEImputer(max_iter=2, random_state=0),
                                       norvale.MissForestImputer(n_estimators=5, max_iter=2,
                                                                 random_state=0)])
def test_both_iterative_imputers_trace_in_one_schema(mixed_frame, estimator):
    trace = estimator.fit(mixed_frame).trace_
    assert list(trace.columns) == ["iteration", "column", "mean", "sd", "change"]
    assert [str(t) for t in trace.dtypes] == ["int64", "object", "float64", "float64", "float64"]
    assert list(trace["column"].iloc[:mixed_frame.shape[1]]) == list(mixed_frame.columns)
    draws = norvale.multiple_imputations(None, mixed_frame, m=2, random_state=0)
    assert list(draws.trace_.columns) == ["iteration", "column", "mean", "sd", "change", "draw"]
