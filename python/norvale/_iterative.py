"""scikit-learn's IterativeImputer interface over MICEImputer."""

from __future__ import annotations

import numbers

import numpy as np
from sklearn.utils import check_random_state
from sklearn.utils._param_validation import Interval, MissingValues, StrOptions

from norvale._mice import _MAX_ITERATIONS, MICEImputer


class IterativeImputer(MICEImputer):
    """scikit-learn's ``IterativeImputer``, on norvale's chained engine.

    Takes scikit-learn's parameters and defaults, so that code written for
    ``sklearn.impute.IterativeImputer`` runs unchanged: the default
    estimator (a Bayesian ridge regression) is ridge regression
    (``MICEImputer(method="ridge")``), ``sample_posterior=True`` draws from
    the Bayesian linear regression (``method="norm"``), and columns are
    visited by increasing number of missing cells. Everything else is
    :class:`MICEImputer`: categorical columns, DataFrames kept whole,
    replayable models.

    Parameters
    ----------
    estimator : None, BayesianRidge, Ridge or LinearRegression, default=None
        The per-column regression: None and ``BayesianRidge`` give ridge
        regression (``alpha=1``), ``Ridge(alpha=a)`` ridge with ``a``,
        ``LinearRegression()`` least squares. Other estimators are refused:
        the engine fits its models natively.
    missing_values : number, str, np.nan, None or pd.NA, default=np.nan
        The marker of a missing cell.
    sample_posterior : bool, default=False
        Draw each imputation from the posterior predictive distribution of a
        Bayesian linear regression (with a drawn parameter vector), as
        multiple imputation needs.
    max_iter : int, default=10
        Most iterations.
    tol : float, default=1e-3
        Stop once an iteration changes the table (infinity norm) by less than
        ``tol`` times the largest observed magnitude; not with
        ``sample_posterior``.
    n_nearest_features : int, default=None
        Each column's model uses this many other columns, drawn once per fit
        with probabilities proportional to their absolute correlation with
        it (scikit-learn draws them anew at every visit).
    initial_strategy : {"mean", "median", "most_frequent", "constant"}, default="mean"
        Start of the numeric columns.
    fill_value : float, default=None
        Start of ``initial_strategy="constant"`` (None: 0).
    imputation_order : {"ascending", "descending", "roman", "arabic", "random"}, \
            default="ascending"
        Order of the columns in every iteration.
    skip_complete : bool, default=False
        Columns without missing cells at fit are not modelled; their gaps in
        later tables keep the start fill.
    min_value, max_value : float or array-like of shape (n_features,), default=-inf, inf
        Bounds of the imputed cells.
    verbose : int, default=0
    random_state : int, RandomState instance or None, default=None
    add_indicator : bool, default=False
    keep_empty_features : bool, default=False

    Attributes
    ----------
    n_iter_ : int
        Iterations run.
    n_features_with_missing_ : int
        Columns with missing cells at fit.
    Every attribute of :class:`MICEImputer`.
    """

    _parameter_constraints = {
        "estimator": "no_validation",
        "missing_values": [MissingValues()],
        "sample_posterior": ["boolean"],
        "max_iter": [Interval(numbers.Integral, 0, _MAX_ITERATIONS, closed="both")],
        "tol": [Interval(numbers.Real, 0, None, closed="left")],
        "n_nearest_features": [None, Interval(numbers.Integral, 1, None, closed="left")],
        "initial_strategy": [StrOptions({"mean", "median", "most_frequent", "constant"})],
        "fill_value": "no_validation",
        "imputation_order": [StrOptions({"ascending", "descending", "roman", "arabic", "random"})],
        "skip_complete": ["boolean"],
        "min_value": [numbers.Real, "array-like"],
        "max_value": [numbers.Real, "array-like"],
        "verbose": ["verbose"],
        "random_state": ["random_state"],
        "add_indicator": ["boolean"],
        "keep_empty_features": ["boolean"],
    }

    def __init__(self, estimator=None, *, missing_values=np.nan, sample_posterior=False,
                 max_iter=10, tol=1e-3, n_nearest_features=None, initial_strategy="mean",
                 fill_value=None, imputation_order="ascending", skip_complete=False,
                 min_value=-np.inf, max_value=np.inf, verbose=0, random_state=None,
                 add_indicator=False, keep_empty_features=False):
        self.estimator = estimator
        self.missing_values = missing_values
        self.sample_posterior = sample_posterior
        self.max_iter = max_iter
        self.tol = tol
        self.n_nearest_features = n_nearest_features
        self.initial_strategy = initial_strategy
        self.fill_value = fill_value
        self.imputation_order = imputation_order
        self.skip_complete = skip_complete
        self.min_value = min_value
        self.max_value = max_value
        self.verbose = verbose
        self.random_state = random_state
        self.add_indicator = add_indicator
        self.keep_empty_features = keep_empty_features

    # MICEImputer's parameters, derived from scikit-learn's.
    categorical_features = None
    predictors = None
    post = None
    passive = None
    backend = None
    pmm_backend = None
    n_neighbors = 5

    @property
    def method(self) -> str:
        if self.sample_posterior:
            return "norm"
        return "linear" if type(self.estimator).__name__ == "LinearRegression" else "ridge"

    @property
    def alpha(self) -> float:
        return float(getattr(self.estimator, "alpha", 1.0)) if type(self.estimator).__name__ == "Ridge" else 1.0

    @property
    def visit_sequence(self) -> str:
        return self.imputation_order

    def _validate_params(self):
        super()._validate_params()
        name = type(self.estimator).__name__
        if self.estimator is not None and name not in ("BayesianRidge", "Ridge", "LinearRegression"):
            raise ValueError(f"IterativeImputer fits its models natively and takes estimator=None, "
                             f"BayesianRidge, Ridge or LinearRegression, not {name}")

    def _start_strategy(self) -> tuple:
        return self.initial_strategy, self.fill_value

    def _tolerance(self) -> float | None:
        return None if self.sample_posterior else float(self.tol)

    def _visit_order(self, missing: np.ndarray, random_state) -> np.ndarray:
        visit = super()._visit_order(missing, random_state)
        self.n_features_with_missing_ = int(missing.any(axis=0).sum())
        if self.skip_complete:
            visit = visit[missing[:, visit].any(axis=0)]
        return visit

    def _predictor_mask(self, Z: np.ndarray, missing: np.ndarray) -> tuple:
        mask, events = super()._predictor_mask(Z, missing)
        n = Z.shape[1]
        if self.n_nearest_features is None or self.n_nearest_features >= n - 1:
            return mask, events
        # Absolute correlations of the mean-filled table, as scikit-learn's.
        filled = np.where(missing, np.nanmean(np.where(missing, np.nan, Z), axis=0), Z)
        with np.errstate(invalid="ignore", divide="ignore"):
            weights = np.abs(np.nan_to_num(np.corrcoef(filled.T), nan=0.0)) + 1e-6
        rng = check_random_state(self.random_state)
        nearest = np.zeros_like(mask)
        for c in range(n):
            candidates = np.flatnonzero(mask[c])
            if candidates.size <= self.n_nearest_features:
                nearest[c, candidates] = 1
                continue
            p = weights[c, candidates] / weights[c, candidates].sum()
            nearest[c, rng.choice(candidates, self.n_nearest_features, replace=False, p=p)] = 1
        return nearest, events
