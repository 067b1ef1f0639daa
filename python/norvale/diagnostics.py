"""Look at an imputation: convergence traces and imputed-versus-observed plots.

The iterative imputers (MICE and the forest) record, per iteration and column,
the mean and standard deviation of the imputed cells and the change from the
previous iteration in ``trace_values_``, an array of shape
``(n_iterations, n_features, 3)``. :func:`trace_frame` turns that array into a
tidy DataFrame; :func:`plot_convergence` and :func:`plot_distributions` draw
matplotlib Figures.

matplotlib is imported only when a plot is asked for, and only its object
interface is used (``matplotlib.figure.Figure`` rendered by Agg), so no window
ever opens and no global pyplot state is touched.
"""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np
import pandas as pd

__all__ = ["trace_frame", "collect_traces", "plot_convergence", "plot_distributions"]

_TRACE_STATS = ("mean", "sd", "change")


def trace_frame(trace_values, feature_names=None, draw=None) -> pd.DataFrame:
    """Turn a trace array into a tidy DataFrame, one row per iteration and column.

    Parameters
    ----------
    trace_values : array-like of shape (n_iterations, n_features, 3)
        Per iteration and column: mean and standard deviation of the imputed
        cells and the change from the previous iteration, in that order. NaN
        where a statistic does not apply (a column without missing cells; the
        mean and sd of a categorical column, whose codes have no scale).
    feature_names : sequence of length n_features, default=None
        Column labels; None labels the columns ``0 .. n_features - 1``.
    draw : int, default=None
        When given, a ``draw`` column holding this number is appended, so the
        traces of several imputations of one table can be concatenated.

    Returns
    -------
    frame : DataFrame
        Columns ``iteration`` (int, 1-based), ``column``, ``mean``, ``sd``,
        ``change`` and, with ``draw``, ``draw`` (int). Rows run iteration by
        iteration, columns in table order within one iteration; every column
        appears, also those without missing cells (their statistics are NaN).

    Examples
    --------
    >>> import numpy as np
    >>> values = np.array([[[1.0, 0.5, np.nan]], [[1.2, 0.4, 0.2]]])
    >>> trace_frame(values, ["age"])
       iteration column  mean   sd  change
    0          1    age   1.0  0.5     NaN
    1          2    age   1.2  0.4     0.2
    """
    values = np.asarray(trace_values, dtype=np.float64)
    if values.ndim != 3 or values.shape[2] != len(_TRACE_STATS):
        raise ValueError(
            "trace_values must have shape (n_iterations, n_features, 3), "
            f"got {values.shape}")
    n_iterations, n_features, _ = values.shape
    if feature_names is None:
        feature_names = range(n_features)
    names = list(feature_names)
    if len(names) != n_features:
        raise ValueError(
            f"feature_names has {len(names)} names for {n_features} columns")

    flat = values.reshape(n_iterations * n_features, len(_TRACE_STATS))
    frame = pd.DataFrame({
        "iteration": np.repeat(np.arange(1, n_iterations + 1, dtype=np.int64), n_features),
        # object dtype keeps mixed or integer labels exactly as the caller named them
        "column": pd.Series(names * n_iterations, dtype=object),
        **{stat: flat[:, k] for k, stat in enumerate(_TRACE_STATS)},
    })
    if draw is not None:
        frame["draw"] = np.int64(draw)
    return frame


# -- gathering traces ---------------------------------------------------------------

_TRACE_COLUMNS = ("iteration", "column", *_TRACE_STATS)


def _estimator_trace(estimator) -> pd.DataFrame:
    """The tidy trace of one fitted iterative imputer."""
    values = getattr(estimator, "trace_values_", None)
    if values is not None:
        return trace_frame(values, getattr(estimator, "feature_names_in_", None))
    # A multiple imputation's result carries its draws' traces as trace_.
    frame = getattr(estimator, "trace_", None)
    if isinstance(frame, pd.DataFrame):
        return frame
    raise ValueError(
        f"{type(estimator).__name__} has no convergence trace; only fitted iterative "
        "imputers (MICEImputer, MissForestImputer) record one")


def _one_trace(source) -> pd.DataFrame:
    if isinstance(source, pd.DataFrame):
        return source
    if isinstance(source, np.ndarray):
        return trace_frame(source)
    return _estimator_trace(source)


def collect_traces(source) -> pd.DataFrame:
    """Gather convergence traces into one tidy frame with a ``draw`` column.

    Parameters
    ----------
    source : fitted estimator, DataFrame, ndarray, or list of these
        A fitted iterative imputer (its ``trace_values_`` or ``trace_``), the
        result of :func:`norvale.multiple_imputations` (its ``trace_``), a tidy
        trace frame (with or without ``draw``), a raw trace array, or a list of
        any of these, one per draw of a multiple imputation.

    Returns
    -------
    frame : DataFrame
        Columns ``iteration, column, mean, sd, change, draw``. A list numbers
        its draws 1, 2, ... unless its frames carry their own ``draw``.
    """
    # a multiple imputation's result is a list of tables that carries its own trace_
    if isinstance(source, (list, tuple)) and not hasattr(source, "trace_"):
        if not source:
            raise ValueError("no traces given: the list is empty")
        parts = [_one_trace(item) for item in source]
        parts = [part if "draw" in part else part.assign(draw=k)
                 for k, part in enumerate(parts, start=1)]
        frame = pd.concat(parts, ignore_index=True)
    else:
        frame = _one_trace(source)
        if "draw" not in frame:
            frame = frame.assign(draw=1)
    absent = [name for name in _TRACE_COLUMNS if name not in frame]
    if absent:
        raise ValueError(f"a trace frame needs the columns {list(_TRACE_COLUMNS)}; "
                         f"missing {absent}")
    return frame


def _traced_columns(frame: pd.DataFrame) -> list:
    """Columns, in table order, that have any recorded statistic (they had missing cells)."""
    recorded = frame[list(_TRACE_STATS)].notna().any(axis=1)
    return list(pd.unique(frame.loc[recorded, "column"]))


def _pick_columns(requested, available: list, what: str) -> list:
    if requested is None:
        return available
    requested = [requested] if np.ndim(requested) == 0 else list(requested)
    unknown = [name for name in requested if name not in available]
    if unknown:
        raise ValueError(f"columns {unknown} have no {what}; choose among {available}")
    return requested


# -- convergence ------------------------------------------------------------------


def plot_convergence(estimators_or_trace, columns=None):
    """Plot the mean and sd of the imputed cells per iteration, one line per draw.

    Like R mice's trace plot: one row of panels per column with missing cells,
    the mean on the left and the standard deviation on the right. Lines of
    several draws that mix and level off indicate convergence. A categorical
    column has no mean or sd; its row shows the share of imputed cells whose
    label changed from the previous iteration.

    Parameters
    ----------
    estimators_or_trace : fitted estimator, DataFrame, ndarray, or list of these
        Anything :func:`collect_traces` accepts, e.g. a fitted ``MICEImputer``
        or the result of :func:`norvale.multiple_imputations`.
    columns : label or list of labels, default=None
        Columns to show; None shows every column that had missing cells.

    Returns
    -------
    figure : matplotlib.figure.Figure
    """
    from matplotlib.figure import Figure

    frame = collect_traces(estimators_or_trace)
    shown = _pick_columns(columns, _traced_columns(frame), "recorded trace")
    if not shown:
        raise ValueError("the trace records no column: the table had no missing cells")
    figure = Figure(figsize=(9.0, 0.6 + 1.9 * len(shown)), layout="constrained")
    _draw_convergence(figure, frame, shown)
    return figure


def _draw_convergence(figure, frame: pd.DataFrame, columns: Sequence) -> None:
    """Draw the convergence panels of ``columns`` into a Figure or SubFigure."""
    from matplotlib.ticker import MaxNLocator

    draws = list(pd.unique(frame["draw"]))
    grid = figure.add_gridspec(len(columns), 2)
    first = None  # all panels share the iteration axis, so the rows line up
    bottom = []
    for row, name in enumerate(columns):
        rows = frame[frame["column"] == name]
        categorical = rows[["mean", "sd"]].isna().all(axis=None)
        places = [grid[row, :]] if categorical else [grid[row, 0], grid[row, 1]]
        stats = ([("change", "share of labels changed")] if categorical
                 else [("mean", "mean"), ("sd", "sd")])
        panels = []
        for place, (stat, title) in zip(places, stats):
            axes = figure.add_subplot(place, sharex=first)
            first = first or axes
            panels.append((axes, stat, title))
        for axes, stat, title in panels:
            for k, draw in enumerate(draws):
                line = rows[rows["draw"] == draw].sort_values("iteration")
                axes.plot(line["iteration"], line[stat], marker="o", markersize=3,
                          color=f"C{k % 10}", label=f"draw {draw}")
            axes.set_title(f"{name}: {title}", fontsize=10)
            axes.xaxis.set_major_locator(MaxNLocator(integer=True))
            axes.tick_params(labelsize=8)
            if row == len(columns) - 1:
                bottom.append(axes)
    for axes in bottom:
        axes.set_xlabel("iteration")
    if len(draws) > 1:
        handles, labels = figure.axes[0].get_legend_handles_labels()
        figure.legend(handles, labels, loc="outside right upper", fontsize=8)
    figure.suptitle("Convergence: imputed cells per iteration")


# -- imputed versus observed ------------------------------------------------------


def _as_frame(table, names) -> pd.DataFrame:
    if isinstance(table, pd.DataFrame):
        return table.reset_index(drop=True)
    array = np.asarray(table)
    if array.ndim != 2:
        raise ValueError(f"expected a two-dimensional table, got {array.ndim} dimensions")
    if names is None:
        names = range(array.shape[1])
    return pd.DataFrame(array, columns=list(names))


def _column_kinds(estimator, before: pd.DataFrame) -> tuple[list[bool], list]:
    """Per column: whether it is categorical, and its labels in fitted order (or None)."""
    learned = getattr(estimator, "categorical_", None)
    if learned is not None and len(learned) == before.shape[1]:
        categories = getattr(estimator, "categories_", None)
        if categories is None or len(categories) != before.shape[1]:
            categories = [None] * before.shape[1]
        return [bool(flag) for flag in learned], list(categories)
    categorical = [not pd.api.types.is_numeric_dtype(before[name])
                   or pd.api.types.is_bool_dtype(before[name]) for name in before]
    return categorical, [None] * before.shape[1]


def _imputed_frames(estimator, X, X_imputed):
    """X and its completed table as frames with the same column labels."""
    names = None if isinstance(X, pd.DataFrame) else getattr(estimator, "feature_names_in_", None)
    before = _as_frame(X, names)
    if X_imputed is None:
        if estimator is None:
            raise ValueError("give X_imputed or a fitted estimator to compute it")
        X_imputed = estimator.transform(X)
    after = _as_frame(X_imputed, None)
    if set(before.columns) <= set(after.columns):
        after = after[list(before.columns)]
    else:
        # indicator columns (add_indicator) follow the table's own columns
        after = after.iloc[:, :before.shape[1]].set_axis(before.columns, axis=1)
    if after.shape != before.shape:
        raise ValueError(f"X_imputed has shape {after.shape}, X has {before.shape}")
    return before, after


def plot_distributions(estimator, X, X_imputed=None, columns=None):
    """Plot imputed against observed values, one panel per column with missing cells.

    Numeric columns get density-scaled histograms on shared bins (observed
    filled, imputed outlined); categorical columns get side-by-side bars of the
    share of each label among observed and imputed cells. Imputed values far
    from the observed ones point at a poor model, or at data missing not at
    random.

    Parameters
    ----------
    estimator : fitted imputer or None
        Used to complete X when ``X_imputed`` is None, and for the column
        names and categorical columns it learned at fit.
    X : array-like or DataFrame
        The table with missing cells.
    X_imputed : array-like or DataFrame, default=None
        The completed table; None computes ``estimator.transform(X)``.
        Indicator columns after the table's own columns are ignored.
    columns : label or list of labels, default=None
        Columns to show; None shows every column with missing cells.

    Returns
    -------
    figure : matplotlib.figure.Figure
    """
    from matplotlib.figure import Figure

    before, after = _imputed_frames(estimator, X, X_imputed)
    missing = before.isna()
    shown = _pick_columns(columns, [name for name in before if missing[name].any()],
                          "missing cells")
    if not shown:
        raise ValueError("X has no missing cells: nothing was imputed")
    n_cols = min(3, len(shown))
    n_rows = -(-len(shown) // n_cols)
    figure = Figure(figsize=(3.6 * n_cols + 0.4, 0.6 + 2.9 * n_rows), layout="constrained")
    _draw_distributions(figure, estimator, before, after, shown)
    return figure


def _draw_distributions(figure, estimator, before: pd.DataFrame, after: pd.DataFrame,
                       columns: Sequence) -> None:
    """Draw the imputed-versus-observed panels of ``columns`` into a Figure or SubFigure."""
    categorical, categories = _column_kinds(estimator, before)
    position = {name: j for j, name in enumerate(before.columns)}
    n_cols = min(3, len(columns))
    grid = figure.add_gridspec(-(-len(columns) // n_cols), n_cols)
    for k, name in enumerate(columns):
        axes = figure.add_subplot(grid[k // n_cols, k % n_cols])
        missing = before[name].isna().to_numpy()
        observed, imputed = before[name][~missing], after[name][missing]
        j = position[name]
        if categorical[j]:
            _label_bars(axes, observed, imputed, categories[j])
        else:
            _density_histograms(axes, observed, imputed)
        axes.set_title(f"{name} ({int(missing.sum())} imputed)", fontsize=10)
        axes.tick_params(labelsize=8)
        axes.legend(fontsize=7, frameon=False)
    label = type(estimator).__name__ if estimator is not None else "given table"
    figure.suptitle(f"Imputed versus observed values ({label})")


_OBSERVED, _IMPUTED = "C0", "C3"


def _finite(values: pd.Series) -> np.ndarray:
    numbers = pd.to_numeric(values, errors="coerce").to_numpy(dtype=np.float64, na_value=np.nan)
    return numbers[np.isfinite(numbers)]


def _density_histograms(axes, observed: pd.Series, imputed: pd.Series) -> None:
    observed, imputed = _finite(observed), _finite(imputed)
    both = np.concatenate([observed, imputed])
    # one set of bins for both, so the bars compare; "auto" can explode on wide tails
    bins = np.histogram_bin_edges(both, bins="auto") if both.size else np.linspace(0, 1, 11)
    if bins.size > 41:
        bins = np.histogram_bin_edges(both, bins=40)
    axes.hist(observed, bins=bins, density=True, color=_OBSERVED, alpha=0.45,
              label=f"observed (n={observed.size})")
    axes.hist(imputed, bins=bins, density=True, histtype="step", linewidth=1.8,
              color=_IMPUTED, label=f"imputed (n={imputed.size})")
    axes.set_xlabel("value")
    axes.set_ylabel("density")


_MAX_LABELS = 20


def _label_bars(axes, observed: pd.Series, imputed: pd.Series, labels) -> None:
    observed_share = observed.value_counts(normalize=True)
    imputed_share = imputed.value_counts(normalize=True)
    if labels is None:
        labels = sorted(set(observed_share.index) | set(imputed_share.index), key=str)
    labels = list(labels)
    if len(labels) > _MAX_LABELS:
        # keep the labels most seen among observed cells so the bars stay readable
        labels = list(observed_share.reindex(labels, fill_value=0.0)
                      .sort_values(ascending=False, kind="stable").index[:_MAX_LABELS])
    place = np.arange(len(labels))
    axes.bar(place - 0.2, observed_share.reindex(labels, fill_value=0.0), width=0.4,
             color=_OBSERVED, alpha=0.6, label=f"observed (n={observed.size})")
    axes.bar(place + 0.2, imputed_share.reindex(labels, fill_value=0.0), width=0.4,
             color=_IMPUTED, alpha=0.8, label=f"imputed (n={imputed.size})")
    axes.set_xticks(place, [str(label) for label in labels],
                    rotation=45 if len(labels) > 4 else 0, ha="right" if len(labels) > 4 else "center")
    axes.margins(y=0.3)  # headroom for the legend above the bars
    axes.set_xlabel("label")
    axes.set_ylabel("share of cells")
