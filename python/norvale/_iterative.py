"""scikit-learn's IterativeImputer interface over MICEImputer."""

from __future__ import annotations

import collections
import numbers
import warnings

import numpy as np
from sklearn.base import clone, is_classifier
from sklearn.exceptions import ConvergenceWarning
from sklearn.linear_model import BayesianRidge, LinearRegression, Ridge
from sklearn.utils._param_validation import Interval, MissingValues, StrOptions

from norvale._base import _CALLER_FRAMES, _BaseImputer
from norvale._column_models import EstimatorColumn
from norvale._mice import _MAX_ITERATIONS, _NUMERIC_METHODS, MICEImputer
from norvale._simple import SimpleImputer


_ImputerTriplet = collections.namedtuple("_ImputerTriplet", ["feat_idx", "neighbor_feat_idx", "estimator"])


class IterativeImputer(MICEImputer):
    """scikit-learn's ``IterativeImputer``, on norvale's chained engine.

    Takes scikit-learn's parameters and defaults, so that code written for
    ``sklearn.impute.IterativeImputer`` runs unchanged: the default
    estimator is scikit-learn's Bayesian ridge regression fitted natively
    (``MICEImputer(method="bayesian_ridge")``), ``sample_posterior=True`` draws from
    the Bayesian linear regression (``method="norm"``), and columns are
    visited by increasing number of missing cells, and every column is a
    predictor (``MICEImputer`` drops nearly collinear ones, as R mice
    does). Everything else is
    :class:`MICEImputer`: categorical columns, DataFrames kept whole,
    replayable models.

    Parameters
    ----------
    estimator : estimator object, default=None
        The per-column model. None gives scikit-learn's default, a Bayesian
        ridge regression (``BayesianRidge()``: penalty and noise estimated
        from each column's data), ``Ridge(alpha=a)`` ridge with ``a`` and
        ``LinearRegression()`` least squares, all fitted natively. Any other
        scikit-learn regressor (``BayesianRidge`` with other settings) models the
        numeric columns, a classifier the categorical ones: a clone fitted
        per column and iteration in Python, slower, which ``transform``
        replays.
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
    min_value, max_value : float, array-like of shape (n_features,) or None, default=-inf, inf
        Bounds of the imputed cells (None: unbounded).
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
    initial_imputer_ : SimpleImputer
        The start fill, as a fitted :class:`SimpleImputer`.
    imputation_sequence_ : list of (feat_idx, neighbor_feat_idx, estimator)
        Every column's model of every iteration, in visiting order: the
        fitted clones of ``estimator``, or for natively fitted models an
        estimator of the requested type holding the engine's ``coef_`` and
        ``intercept_`` (numeric columns).
    Every attribute of :class:`MICEImputer`.
    """

    _parameter_constraints = {
        **_BaseImputer._parameter_constraints,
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
        "min_value": [None, numbers.Real, "array-like"],
        "max_value": [None, numbers.Real, "array-like"],
        "verbose": ["verbose"],
        "random_state": ["random_state"],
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
    # scikit-learn keeps every predictor; its regularised default model
    # shares the weight of collinear ones.
    _drops_collinear = False
    # Its parameters mirror scikit-learn's, which the streamed fit does not map.
    _fits_partitions = False

    @property
    def method(self) -> str:
        if self.sample_posterior:
            return "norm"
        if self.estimator is None:
            return "bayesian_ridge"
        return "linear" if isinstance(self.estimator, LinearRegression) else "ridge"

    @property
    def alpha(self) -> float:
        return float(self.estimator.alpha) if isinstance(self.estimator, Ridge) else 1.0

    @property
    def visit_sequence(self) -> str:
        return self.imputation_order

    def _native(self) -> bool:
        """Whether the engine fits the models: the default, and least squares
        or ridge regression with their default settings (any other alpha),
        whose fits the engine gives exactly."""
        if self.estimator is None:
            return True
        native = {"Ridge": Ridge(alpha=getattr(self.estimator, "alpha", 1.0)),
                  "LinearRegression": LinearRegression()}.get(type(self.estimator).__name__)
        return native is not None and native.get_params() == self.estimator.get_params()

    def _gives_fitted_methods(self, codes: np.ndarray) -> bool:
        # Fits from before the default estimator was fitted as a Bayesian
        # ridge stored ridge regression; their models replay as they were.
        ridge = np.where(codes == _NUMERIC_METHODS["bayesian_ridge"], _NUMERIC_METHODS["ridge"], codes)
        return super()._gives_fitted_methods(codes) or (
            self.estimator is None and np.array_equal(ridge, self.methods_))

    def _validate_params(self):
        super()._validate_params()
        if not (self._native() or (hasattr(self.estimator, "fit") and hasattr(self.estimator, "predict"))):
            raise ValueError(f"IterativeImputer's estimator must have fit and predict, "
                             f"got {type(self.estimator).__name__}")

    def _python_models(self, seed: int, bounds: tuple) -> dict:
        if self._native():
            return {}
        # A regressor models the numeric columns, a classifier the labels;
        # the others keep the engine's models.
        kind = self.categorical_ if is_classifier(self.estimator) else ~self.categorical_
        column = EstimatorColumn(self.estimator, self.n_categories_, bounds, self.sample_posterior, seed)
        return {int(j): column for j in np.flatnonzero(kind)}

    def _start_strategy(self) -> tuple:
        return self.initial_strategy, self.fill_value

    def _tolerance(self) -> float | None:
        return None if self.sample_posterior else float(self.tol)

    def _iterations(self, missing: np.ndarray) -> int:
        # One column has nothing to be predicted from; a table without any
        # observed cell nothing to learn: the start fill is the result.
        return 0 if missing.shape[1] == 1 or missing.all() else self.max_iter

    def _replay_seed(self) -> int:
        # scikit-learn's transforms with sample_posterior draw anew each call,
        # from a generator seeded at fit (so a sequence of transforms repeats).
        if not self.sample_posterior:
            return self.seed_
        if self.__dict__.get("_transform_draws") is None:
            self._transform_draws = np.random.default_rng(self.seed_)
        return int(self._transform_draws.integers(np.iinfo(np.int64).max))

    def __getstate__(self):
        state = dict(super().__getstate__())
        state.pop("_transform_draws", None)  # restarts from the fit's seed
        return state

    def _per_column(self, bound, name: str) -> np.ndarray:
        if bound is None:
            bound = -np.inf if name == "min_value" else np.inf
        return super()._per_column(bound, name)

    def _visit_order(self, missing: np.ndarray, random_state) -> np.ndarray:
        visit = super()._visit_order(missing, random_state)
        self.n_features_with_missing_ = int(missing.any(axis=0).sum())
        if self.skip_complete:
            visit = visit[missing[:, visit].any(axis=0)]
        return visit

    def _fit_transform_codes(self, Z: np.ndarray) -> np.ndarray:
        filled = super()._fit_transform_codes(Z)
        self._transform_draws = np.random.default_rng(self.seed_) if self.sample_posterior else None
        self._min_value, self._max_value = self.min_value_, self.max_value_
        if self._tolerance() is not None and 0 < self.n_iter_ == self.max_iter and not self._converged:
            warnings.warn("[IterativeImputer] Early stopping criterion not reached.", ConvergenceWarning,
                          skip_file_prefixes=_CALLER_FRAMES)
        return filled

    def fit_transform(self, X, y=None, **params):
        filled = super().fit_transform(X, y, **params)
        self._fit_initial_imputer(X)
        return filled

    def fit(self, X, y=None):
        super().fit(X, y)
        self._fit_initial_imputer(X)
        return self

    def _fit_initial_imputer(self, X) -> None:
        self.initial_imputer_ = SimpleImputer(
            missing_values=self.missing_values, strategy=self.initial_strategy,
            fill_value=self.fill_value, keep_empty_features=self.keep_empty_features).fit(X)

    @property
    def imputation_sequence_(self) -> list:
        """Every column's model of every iteration, in visiting order."""
        sequence = []
        coefficients = self.coefficients_
        for t in range(self.n_iter_):
            for j in self.visit_sequence_:
                j = int(j)
                neighbours = np.flatnonzero(self.predictors_[j])
                stored = self.column_models_[t].get(j)
                if stored is None:
                    stored = self._engine_model(coefficients[t], j, neighbours)
                if stored is not None:
                    sequence.append(_ImputerTriplet(j, neighbours, stored))
        return sequence

    def _engine_model(self, coefficients: np.ndarray, j: int, neighbours: np.ndarray):
        """The engine's linear model of column j in one iteration's models, as an
        estimator of the requested type (None for categorical columns)."""
        if self.categorical_[j] or j not in self.modelled_:
            return None
        modelled = list(self.modelled_)
        sizes = np.maximum(self.n_categories_[self.modelled_], 1)
        offsets = np.concatenate([[0], np.cumsum(sizes)])
        row = coefficients[offsets[modelled.index(j)]]
        features = [np.arange(offsets[q], offsets[q] + sizes[q])
                    for q in (modelled.index(c) for c in neighbours if c in modelled)]
        model = clone(self.estimator if self.estimator is not None else BayesianRidge())
        model.coef_ = row[1 + np.concatenate(features or [np.empty(0, np.int64)])]
        model.intercept_ = float(row[0])
        model.n_features_in_ = model.coef_.size
        return model
