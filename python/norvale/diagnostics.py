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

__all__ = ["trace_frame", "plot_convergence", "plot_distributions"]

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
