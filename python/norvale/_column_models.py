"""Column models fitted in Python inside the chained loop.

The chained engine fits its linear and logistic models natively. A column
may instead take a model the engine does not have: a scikit-learn estimator
(``IterativeImputer(estimator=...)``) or a small random forest
(``MICEImputer(method={"col": "forest"})``). Each is a step with two calls:

- ``fit_predict(working, column, inputs, rows, iteration)``: fit on the rows
  where ``column`` is observed, from the ``inputs`` columns of the working
  table, and return the values of the ``rows`` to fill with the fitted model;
- ``predict(model, working, column, inputs, rows)``: the same with a model
  fitted earlier (``transform`` replays the fit's models).
"""

from __future__ import annotations

import math

import numpy as np
from scipy import stats
from sklearn.base import BaseEstimator, clone
from sklearn.utils.validation import check_is_fitted

from norvale import _engine

# R mice's "rf" grows ten trees per column and visit: a small forest is
# enough when it is refitted at every iteration.
FOREST_TREES = 10


def _stream_seed(seed: int, iteration: int, column: int) -> int:
    """A seed of its own for every (fit seed, iteration, column)."""
    return int(np.random.SeedSequence([seed, iteration, column]).generate_state(1)[0] >> 1)


def _design(working: np.ndarray, inputs: np.ndarray, n_categories: np.ndarray) -> np.ndarray:
    """The predictors as an estimator takes them: numbers as they are,
    category codes one-hot encoded (a code is a name, not a quantity)."""
    blocks = []
    for j in inputs:
        if n_categories[j] > 0:
            codes = working[:, j].astype(np.intp)
            blocks.append(np.eye(int(n_categories[j]))[codes])
        else:
            blocks.append(working[:, j:j + 1])
    return np.hstack(blocks) if blocks else np.zeros((working.shape[0], 0))


class EstimatorColumn:
    """A scikit-learn estimator as a column's model: a clone fitted per
    visit. With ``sample_posterior`` the value is drawn from the normal
    distribution of the estimator's ``predict(..., return_std=True)``,
    truncated to the column's bounds, as scikit-learn's IterativeImputer
    draws."""

    def __init__(self, estimator, n_categories: np.ndarray, bounds: tuple,
                 sample_posterior: bool, seed: int):
        self.estimator = estimator
        self.n_categories = n_categories
        self.bounds = bounds
        self.sample_posterior = sample_posterior
        self.rng = np.random.RandomState(seed % 2**32)

    def fit_predict(self, working, column, inputs, rows, iteration):
        X = self._inputs(working, inputs)
        model = clone(self.estimator)
        model.fit(X[~rows], working[~rows, column])
        return self._values(model, X[rows], column), model

    def predict(self, model, working, column, inputs, rows):
        return self._values(model, self._inputs(working, inputs)[rows], column)

    def _inputs(self, working, inputs) -> np.ndarray:
        X = _design(working, inputs, self.n_categories)
        # Nothing to predict from: a constant column of ones lets any
        # regressor learn the mean.
        return X if X.shape[1] else np.ones((working.shape[0], 1))

    def _values(self, model, X: np.ndarray, column: int) -> np.ndarray:
        if X.shape[0] == 0:
            return np.empty(0)
        if not self.sample_posterior:
            return np.asarray(model.predict(X), dtype=np.float64).reshape(-1)
        mu, sigma = (np.asarray(a, dtype=np.float64).reshape(-1) for a in model.predict(X, return_std=True))
        lower, upper = self.bounds[0][column], self.bounds[1][column]
        values = np.clip(mu, lower, upper)
        # A zero spread has nothing to draw; a mean outside the bounds is
        # clipped to them, as scikit-learn does.
        drawn = (sigma > 0) & (mu > lower) & (mu < upper)
        if drawn.any():
            a = (lower - mu[drawn]) / sigma[drawn]
            b = (upper - mu[drawn]) / sigma[drawn]
            values[drawn] = stats.truncnorm(a=a, b=b, loc=mu[drawn], scale=sigma[drawn]).rvs(
                random_state=self.rng)
        return values


class ForestColumn:
    """A small random forest (``FOREST_TREES`` trees) as a column's model,
    regression or classification by the column's kind, refitted at every
    visit on the rows where the column is observed. Category codes enter as
    categories, not numbers."""

    def __init__(self, n_categories: np.ndarray, seed: int):
        self.n_categories = n_categories
        self.seed = seed

    def _table(self, working, column, inputs, rows):
        columns = np.append(inputs, column).astype(np.int64)
        table = np.ascontiguousarray(working[:, columns])
        table[rows, -1] = np.nan
        return table, [int(self.n_categories[j]) for j in columns]

    def fit_predict(self, working, column, inputs, rows, iteration):
        table, counts = self._table(working, column, inputs, rows)
        predictors = max(len(inputs), 1)
        growth = _engine.ForestImputation(
            table, counts, n_estimators=FOREST_TREES,
            max_features=min(max(math.isqrt(predictors), predictors // 3, 1), predictors),
            random_state=_stream_seed(self.seed, iteration, column))
        values, _ = growth.fit_column(len(counts) - 1, 1)
        return values.ravel(), growth.release_model()

    def predict(self, model, working, column, inputs, rows):
        table, _ = self._table(working, column, inputs, rows)
        return model.impute(table, 1)[rows, -1]


# ---- fitted state -------------------------------------------------------------
#
# A fitted state holds each iteration's column models as [column, kind,
# payload] lists: a forest as its checked binary form (so that model files,
# which hold data only, can keep it), an estimator as itself (pickles only).

def stored_form(fitted: dict) -> list:
    """One iteration's column → model dict as [column, kind, payload] lists."""
    return [[int(j), "forest", model.state()] if isinstance(model, _engine.ForestModel)
            else [int(j), "estimator", model] for j, model in fitted.items()]


def from_stored_form(stored, n_features: int) -> dict:
    """The inverse of :func:`stored_form`, checking every entry."""
    fitted = {}
    for entry in stored if isinstance(stored, list) else [None]:
        if not (isinstance(entry, list) and len(entry) == 3 and isinstance(entry[0], int)
                and 0 <= entry[0] < n_features and entry[0] not in fitted):
            raise ValueError("malformed fitted state: column_models_ holds a bad entry")
        column, kind, payload = entry
        if kind == "forest" and isinstance(payload, bytes):
            fitted[column] = _engine.ForestModel(payload)
        elif kind == "estimator" and isinstance(payload, BaseEstimator):
            fitted[column] = payload
        else:
            raise ValueError(f"malformed fitted state: column_models_ holds a bad {str(kind)[:20]!r} model")
    return fitted


def check_stored_models(column_models: list, expected: set, predictors: np.ndarray,
                        n_categories: np.ndarray) -> None:
    """Every iteration's models model exactly the ``expected`` columns, each
    from the inputs its row of ``predictors`` gives it (a forest is asked to
    fill one row of such a table; an estimator must be fitted on as many
    features as the design has)."""
    for t, fitted in enumerate(column_models):
        if set(fitted) != expected:
            raise ValueError(f"malformed fitted state: column_models_[{t}] models the columns "
                             f"{sorted(fitted)}, the parameters ask for {sorted(expected)}")
        for column, model in fitted.items():
            inputs = np.flatnonzero(predictors[column])
            if isinstance(model, _engine.ForestModel):
                _check_forest_column(model, inputs, column, n_categories, t)
            else:
                _check_estimator_column(model, inputs, column, n_categories, t)


def _check_forest_column(model, inputs, column, n_categories, t) -> None:
    counts = n_categories[np.append(inputs, column).astype(np.int64)]
    row = np.zeros((1, counts.size))
    row[0, -1] = np.nan
    try:
        value = float(model.impute(row, 1)[0, -1])
    except (ValueError, RuntimeError) as error:
        raise ValueError(f"malformed fitted state: column_models_[{t}] of column {column}: "
                         f"{error}") from None
    fits = math.isfinite(value) and (counts[-1] == 0 or (0 <= value < counts[-1]
                                                         and value == round(value)))
    if not fits:
        raise ValueError(f"malformed fitted state: column_models_[{t}] of column {column} "
                         f"predicts {value!r}")


def _check_estimator_column(model, inputs, column, n_categories, t) -> None:
    width = int(np.maximum(n_categories[inputs], 1).sum()) or 1
    try:
        check_is_fitted(model)
    except Exception as error:  # noqa: BLE001 - NotFittedError or the estimator's own
        raise ValueError(f"malformed fitted state: column_models_[{t}] of column {column}: "
                         f"{error}") from None
    if getattr(model, "n_features_in_", width) != width:
        raise ValueError(f"malformed fitted state: column_models_[{t}] of column {column} takes "
                         f"{model.n_features_in_} features, its inputs give {width}")
