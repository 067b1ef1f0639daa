"""Multivariate imputation by chained equations.

Every iteration visits the columns in ascending order; each column's model is
fitted on the rows where it is observed, from all other columns of the
working table (categorical ones one-hot encoded), and its predictions are
written into the missing rows before the next column is visited. The models
of every iteration are kept and replayed by ``transform``, so the fit table
comes back exactly as ``fit_transform`` returned it and any other table goes
through the same sequence of models.
"""

from __future__ import annotations

import numbers

import numpy as np
import pandas as pd
from sklearn.base import clone
from sklearn.utils import check_random_state
from sklearn.utils._param_validation import Interval, StrOptions
from sklearn.utils.validation import check_is_fitted

from norvale import _engine
from norvale._base import _BaseImputer
from norvale._progress import progress

_SEED_BOUND = np.iinfo(np.int64).max


def _initial_fill(Z: np.ndarray, missing: np.ndarray, categorical: np.ndarray,
                  n_categories: np.ndarray) -> np.ndarray:
    """Column means, and the most frequent code of categorical columns (the
    lowest code on ties). A numeric column without any observed cell gets 0;
    a categorical one NaN: it has no label to give and stays missing."""
    fill = np.zeros(Z.shape[1])
    for j in range(Z.shape[1]):
        present = Z[~missing[:, j], j]
        if present.size == 0:
            fill[j] = np.nan if categorical[j] else 0.0
        elif n_categories[j] > 0:
            fill[j] = np.argmax(np.bincount(present.astype(np.intp), minlength=n_categories[j]))
        else:
            fill[j] = present.mean()
    return fill


def _donor_pools(Z: np.ndarray, missing: np.ndarray, n_categories: np.ndarray):
    """The sorted observed values of every numeric column, one after the other."""
    pools = [np.sort(Z[~missing[:, j], j]) if n_categories[j] == 0 else np.empty(0)
             for j in range(Z.shape[1])]
    offsets = np.zeros(Z.shape[1] + 1, dtype=np.int64)
    offsets[1:] = np.cumsum([pool.size for pool in pools])
    return np.concatenate(pools) if pools else np.empty(0), offsets


def _model_rows(n_categories: np.ndarray) -> int:
    # A numeric column has one model row and one encoded feature, a
    # categorical column one of each per category.
    return int(np.maximum(n_categories, 1).sum())


class _Trace:
    """Mean, sd and change of the imputed cells per column, one iteration at a
    time, from the cells' flat positions (grouped with bincount, so recording
    costs a few vector operations per iteration)."""

    def __init__(self, working: np.ndarray, missing: np.ndarray, categorical: np.ndarray):
        self.rows, self.columns = np.nonzero(missing)
        self.width = working.shape[1]
        self.counts = np.bincount(self.columns, minlength=self.width).astype(np.float64)
        self.categorical = categorical
        self.previous = working[self.rows, self.columns]

    def record(self, working: np.ndarray) -> np.ndarray:
        values = working[self.rows, self.columns]
        with np.errstate(invalid="ignore", divide="ignore"):
            mean = np.bincount(self.columns, values, self.width) / self.counts
            spread = values - mean[self.columns]
            sd = np.sqrt(np.bincount(self.columns, spread * spread, self.width) / self.counts)
            step = values - self.previous
            rms = np.sqrt(np.bincount(self.columns, step * step, self.width) / self.counts)
            changed = np.bincount(self.columns, step != 0, self.width) / self.counts
        row = np.column_stack([mean, sd, np.where(self.categorical, changed, rms)])
        row[self.categorical, :2] = np.nan
        self.previous = values
        return row


class MICEImputer(_BaseImputer):
    """Multivariate imputation by chained equations.

    Starting from the column means (most frequent labels for categorical
    columns), every iteration visits the columns in ascending order and
    replaces the missing cells of each by the predictions of a model fitted on
    its observed rows from all other columns, using the values the earlier
    columns received in the same iteration. Numeric columns use ``backend``;
    categorical columns a one-vs-rest least-squares classifier that only
    predicts labels observed at fit. Categorical predictors enter every model
    one-hot encoded.

    The models of every iteration are kept: ``transform`` replays them in the
    same order on any table, so ``transform`` of the fit table equals
    ``fit_transform`` and a new table is imputed as its rows would be inside
    the fit table, without iterating towards the fixed point of the final
    models (which can be ill-conditioned for near-collinear columns).

    Parameters
    ----------
    backend : {"ridge", "linear", "pmm"}, default="ridge"
        Model of numeric columns: ridge regression with an unpenalised
        intercept, least squares (minimum-norm solution with the rank cutoff
        of ``numpy.linalg.lstsq``), or predictive mean matching (the
        prediction of ``pmm_backend`` is replaced by one of the
        ``n_neighbors`` observed values closest to it, drawn at random).
        Ridge is the default because plain least squares feeds its own
        imputations back with every iteration: on small tables with
        correlated columns (the wine table) its error grows past that of the
        mean fill after a few iterations, as with scikit-learn's
        ``IterativeImputer(LinearRegression())``.
    max_iter : int, default=10
        Number of iterations; 0 gives the mean / most frequent fill.
    alpha : float, default=1.0
        Ridge penalty (``backend="ridge"``, or ``"pmm"`` with
        ``pmm_backend="ridge"``).
    pmm_backend : {"linear", "ridge"}, default="linear"
        Regression whose predictions predictive mean matching matches.
    n_neighbors : int, default=5
        Donors per imputed cell of predictive mean matching.
    random_state : int, RandomState instance or None, default=None
        Seeds the donor draws of predictive mean matching: equal seeds give
        equal imputations, different seeds different draws (see
        :func:`multiple_imputations`). Linear and ridge are deterministic.
    verbose : int, default=0
        1 or more shows a progress bar over the iterations.
    categorical_features : array-like of int, str or bool, default=None
        Number-coded columns to treat as categorical (indices, names or a
        mask); object, string, category and bool columns always are.
    add_indicator : bool, default=False
        Append a bool column per feature that had missing cells at fit.

    Attributes
    ----------
    initial_fill_ : ndarray of shape (n_features,)
        Starting fill of each column (a category code for categorical ones;
        NaN for a categorical column without any label at fit, which stays
        missing).
    coefficients_ : ndarray of shape (n_iter_, n_model_rows, n_encoded + 1)
        The models of every iteration. Row layout: one row per numeric
        column, one per category of a categorical column (NaN for a category
        never observed); columns: the intercept, then the one-hot encoded
        table (one feature per numeric column, one per category); a column's
        own features have weight 0.
    pool_values_, pool_offsets_ : ndarray
        Sorted observed values of each numeric column, the donors of
        predictive mean matching (empty for the other backends).
    seed_ : int
        Seed of the donor draws.
    n_iter_ : int
        Number of iterations run.
    trace_values_ : ndarray of shape (n_iter_, n_features, 3)
        Per iteration and column: mean and standard deviation (ddof 0) of the
        imputed cells and their change from the previous iteration (root mean
        square; for categorical columns the share of imputed cells whose label
        changed, and NaN mean and sd). NaN for columns without missing cells.
    categorical_, categories_, n_categories_ : per-column kinds and labels.
    n_features_in_ : int
    feature_names_in_ : ndarray of str

    See Also
    --------
    multiple_imputations : m completed tables with different donor draws.

    Examples
    --------
    >>> import numpy as np
    >>> from norvale import MICEImputer
    >>> X = np.array([[1.0, 2.0], [2.0, np.nan], [3.0, 6.0], [4.0, 8.0]])
    >>> MICEImputer(backend="linear").fit_transform(X)[1, 1].round(6)
    4.0
    """

    _parameter_constraints = {
        "backend": [StrOptions({"linear", "ridge", "pmm"})],
        "max_iter": [Interval(numbers.Integral, 0, None, closed="left")],
        "alpha": [Interval(numbers.Real, 0, None, closed="neither")],
        "pmm_backend": [StrOptions({"linear", "ridge"})],
        "n_neighbors": [Interval(numbers.Integral, 1, None, closed="left")],
        "random_state": ["random_state"],
        "verbose": ["verbose"],
        "categorical_features": ["array-like", None],
        "add_indicator": ["boolean"],
    }

    def __init__(self, *, backend="ridge", max_iter=10, alpha=1.0, pmm_backend="linear",
                 n_neighbors=5, random_state=None, verbose=0, categorical_features=None,
                 add_indicator=False):
        self.backend = backend
        self.max_iter = max_iter
        self.alpha = alpha
        self.pmm_backend = pmm_backend
        self.n_neighbors = n_neighbors
        self.random_state = random_state
        self.verbose = verbose
        self.categorical_features = categorical_features
        self.add_indicator = add_indicator

    # ---- fit and transform ----------------------------------------------------

    def _fit_codes(self, Z: np.ndarray) -> None:
        self._fit_transform_codes(Z)

    def _fit_transform_codes(self, Z: np.ndarray) -> np.ndarray:
        self._validate_params()
        missing = np.isnan(Z)
        counts = self.n_categories_.astype(np.int64)
        fill = _initial_fill(Z, missing, self.categorical_, counts)
        matching = self.backend == "pmm"
        pools = (_donor_pools(Z, missing, counts) if matching
                 else (np.empty(0), np.zeros(Z.shape[1] + 1, dtype=np.int64)))
        seed = int(check_random_state(self.random_state).randint(_SEED_BOUND, dtype=np.int64))
        width = _model_rows(counts)
        coefficients = np.zeros((self.max_iter, width, width + 1))
        traces = np.full((self.max_iter, Z.shape[1], 3), np.nan)
        working = self._start(Z, missing, fill)
        trace = _Trace(working, missing, self.categorical_)
        regression = self.pmm_backend if matching else self.backend
        with progress(self.max_iter, "MICE iterations", self.verbose) as bar:
            for t in range(self.max_iter):
                _engine.mice_fit_iteration(working, missing, counts, coefficients[t], *pools,
                                           regression, float(self.alpha),
                                           self.n_neighbors if matching else 0, seed, t)
                traces[t] = trace.record(working)
                bar.update()
        self.initial_fill_ = fill
        self.coefficients_ = coefficients
        self.pool_values_, self.pool_offsets_ = pools
        self.seed_ = seed
        self.n_iter_ = self.max_iter
        self.trace_values_ = traces
        return self._unlabelled_to_missing(working)

    def _transform_codes(self, Z: np.ndarray) -> np.ndarray:
        check_is_fitted(self, "coefficients_")
        missing = np.isnan(Z)
        working = self._start(Z, missing, self.initial_fill_)
        counts = self.n_categories_.astype(np.int64)
        # A restored state may hold other layouts or widths; no copy otherwise.
        coefficients = np.ascontiguousarray(self.coefficients_, dtype=np.float64)
        pool_values = np.ascontiguousarray(self.pool_values_, dtype=np.float64)
        pool_offsets = np.ascontiguousarray(self.pool_offsets_, dtype=np.int64)
        matching = pool_values.size > 0
        with progress(self.n_iter_, "MICE iterations", self.verbose) as bar:
            for t in range(self.n_iter_):
                _engine.mice_replay_iteration(working, missing, counts, coefficients[t],
                                              pool_values, pool_offsets,
                                              self.n_neighbors if matching else 0, self.seed_, t)
                bar.update()
        return self._unlabelled_to_missing(working)

    @staticmethod
    def _start(Z: np.ndarray, missing: np.ndarray, fill: np.ndarray) -> np.ndarray:
        # Columns without a fill take part as a constant code 0 (the models
        # see every cell filled) and are set back to missing at the end.
        return np.where(missing, np.nan_to_num(fill, nan=0.0), Z)

    def _unlabelled_to_missing(self, working: np.ndarray) -> np.ndarray:
        working[:, np.isnan(self.initial_fill_)] = np.nan
        return working

    # ---- traces ---------------------------------------------------------------

    @property
    def trace_(self) -> pd.DataFrame:
        """Tidy per-iteration trace: iteration (1-based), column, mean, sd, change."""
        check_is_fitted(self, "trace_values_")
        return _tidy_trace(self.trace_values_, self._trace_columns())

    def _trace_columns(self) -> list:
        names = getattr(self, "feature_names_in_", None)
        return list(names) if names is not None else list(range(self.n_features_in_))

    # ---- fitted state ---------------------------------------------------------

    def _check_state(self, state: dict) -> None:
        if "coefficients_" not in state:
            return
        try:
            n = int(state["n_features_in_"])
            counts = np.asarray(state["n_categories_"])
            categorical = np.asarray(state["categorical_"], dtype=bool)
            n_iter = state["n_iter_"]
            seed = state["seed_"]
            arrays = {key: np.asarray(state[key]) for key in
                      ("coefficients_", "initial_fill_", "pool_values_", "pool_offsets_",
                       "trace_values_")}
        except (KeyError, TypeError, ValueError) as error:
            raise ValueError(f"malformed fitted state: {error}") from None
        if not (isinstance(n_iter, int) and n_iter >= 0 and isinstance(seed, int)
                and 0 <= seed <= _SEED_BOUND and counts.shape == (n,)):
            raise ValueError("malformed fitted state: n_iter_, seed_ or n_categories_")
        width = _model_rows(counts)
        fill, offsets = arrays["initial_fill_"], arrays["pool_offsets_"]
        expected = {
            "coefficients_": ((n_iter, width, width + 1), "f"),
            "initial_fill_": ((n,), "f"),
            "pool_values_": ((arrays["pool_values_"].size,), "f"),
            "pool_offsets_": ((n + 1,), "i"),
            "trace_values_": ((n_iter, n, 3), "f"),
        }
        for key, (shape, kind) in expected.items():
            if arrays[key].shape != shape or arrays[key].dtype.kind != kind:
                raise ValueError(f"malformed fitted state: {key} should have shape {shape}")
        coded = (counts > 0) & ~np.isnan(fill)
        codes = fill[coded]
        if (np.any(np.isinf(fill)) or np.any(np.isnan(fill) & ~categorical)
                or np.any(codes < 0) or np.any(codes >= counts[coded])
                or np.any(codes != np.round(codes))):
            raise ValueError("malformed fitted state: initial_fill_ holds an invalid cell")
        if (offsets[0] != 0 or np.any(np.diff(offsets) < 0)
                or offsets[-1] != arrays["pool_values_"].size):
            raise ValueError("malformed fitted state: pool_offsets_ do not cover pool_values_")


def _tidy_trace(values: np.ndarray, columns: list) -> pd.DataFrame:
    n_iter, width, _ = values.shape
    return pd.DataFrame({
        "iteration": np.repeat(np.arange(1, n_iter + 1), width),
        "column": pd.Series(columns * n_iter, dtype=object),
        "mean": values[:, :, 0].ravel(),
        "sd": values[:, :, 1].ravel(),
        "change": values[:, :, 2].ravel(),
    })


class MultipleImputations(list):
    """The m completed tables of :func:`multiple_imputations`.

    A list of the tables, in draw order, with the fitted estimators of the
    draws in ``estimators`` and their traces in ``trace_``.
    """

    def __init__(self, tables, estimators):
        super().__init__(tables)
        self.estimators = list(estimators)

    @property
    def trace_(self) -> pd.DataFrame:
        """Tidy trace of every draw: draw (1-based), iteration, column, mean, sd, change."""
        frames = [estimator.trace_.assign(draw=draw)
                  for draw, estimator in enumerate(self.estimators, start=1)]
        frame = pd.concat(frames, ignore_index=True)
        return frame[["draw", "iteration", "column", "mean", "sd", "change"]]


def multiple_imputations(estimator, X, m=5, random_state=None):
    """Impute a table m times with different random draws.

    Each draw fits a clone of ``estimator`` with its own ``random_state``
    (derived from ``random_state``) and keeps its completed table, for
    analyses that pool results over the draws (Rubin's rules). Only random
    parts of the estimator differ between draws: with ``MICEImputer`` that is
    ``backend="pmm"``; linear and ridge give m equal tables.

    Parameters
    ----------
    estimator : estimator with a ``random_state`` parameter
        Unfitted template, e.g. ``MICEImputer(backend="pmm")``.
    X : array-like or DataFrame of shape (n_samples, n_features)
        Table with missing cells.
    m : int, default=5
        Number of draws.
    random_state : int, RandomState instance or None, default=None
        Seeds the draws: equal seeds give the same m tables.

    Returns
    -------
    tables : MultipleImputations
        List of the m completed tables (the caller's kind of table);
        ``tables.estimators`` holds the fitted estimators and
        ``tables.trace_`` their traces with a ``draw`` column.
    """
    if not isinstance(m, numbers.Integral) or isinstance(m, bool) or m < 1:
        raise ValueError(f"m must be a positive integer, got {m!r}")
    if "random_state" not in estimator.get_params():
        raise TypeError(f"{type(estimator).__name__} has no random_state to vary between draws")
    # Seeds below 2**31, the range scikit-learn accepts for random_state.
    seeds = check_random_state(random_state).randint(np.iinfo(np.int32).max, size=m)
    estimators = [clone(estimator).set_params(random_state=int(seed)) for seed in seeds]
    tables = [draw.fit_transform(X) for draw in estimators]
    return MultipleImputations(tables, estimators)
