"""Fill each missing cell from the nearest rows of the fitted table."""

from __future__ import annotations

import numbers

import numpy as np
from sklearn.metrics import pairwise_distances
from sklearn.utils import check_random_state
from sklearn.utils._param_validation import Interval, MissingValues, StrOptions

from norvale import _engine
from norvale._base import _BaseImputer, _nan_statistics, _one_hot, _start_fills, check_state_array, check_state_fills
from norvale._progress import progress

# Rows per native call: small enough for a lively progress bar and a prompt
# Ctrl-C, large enough that the call overhead does not show.
_ROW_BLOCK = 2048


class KNNImputer(_BaseImputer):
    """Fill missing cells from the k nearest rows of the fitted table.

    A numeric cell takes the (weighted) mean of its donors, a categorical
    cell the label with the largest summed weight among them (ties go to the
    first label), so it always receives a label its donors hold. Donors are
    the fitted rows that have a value in that column, nearest first; a row
    that shares no observed column with any donor takes the fitted column
    mean (or most frequent label). Since the categories are fixed at fit, any
    table gets the fills its rows would get inside the fitted table.

    Parameters
    ----------
    missing_values : number, str, np.nan, None or pd.NA, default=np.nan
        The marker of a missing cell, as in :class:`SimpleImputer`.
    n_neighbors : int, default=5
        Donors per missing cell.
    weights : {"uniform", "distance"} or callable, default="uniform"
        "distance" weights a donor by 1/d (donors at distance 0 take all
        the weight). A callable receives an array of donor distances of
        shape (1, n_donors) and returns weights of that shape.
    metric : {"nan_euclidean", "gower", "expected_distance"} or callable, default="nan_euclidean"
        "nan_euclidean" is scikit-learn's distance (equal results up to ties
        on numeric tables); categorical columns enter it one-hot, scaled so a
        mismatch adds 1. "gower" averages per-column dissimilarities (range-
        scaled numbers, 0/1 label mismatch). "expected_distance" scales
        numeric columns to [0, 1] by the fitted range and charges missing
        cells their expected difference. A callable is called as
        ``metric(x, y, missing_values=np.nan)`` on two rows (NaN marks a
        missing cell, categorical columns one-hot) and returns their distance.
        A callable metric or weights runs in Python, far slower than the
        native fill; callable weights need "nan_euclidean" or a callable
        metric.
    copy : bool, default=True
        False fills a NumPy array in place when the output has its shape
        and dtype.
    categorical_features : array-like of int, str or bool, default=None
        Number-coded columns to treat as categorical.
    add_indicator : bool, default=False
        Append a bool column per feature that had missing cells at fit.
    keep_empty_features : bool, default=False
        Keep the columns without any value at fit, filled with 0; by default
        they are dropped from the output with a warning naming them.
    max_donors : int, default=None
        Keep at most this many fitted rows as donors, a uniform random sample
        drawn at fit (None keeps them all). A fill costs time in proportion
        to the donors, so this bounds the time per row on large tables. The
        price is accuracy: neighbours come from a sparser table, so they lie
        farther away. On 10^6 x 20 (rank-3 data plus noise, 10 % missing),
        50,000 donors filled the table about 18 times faster than all 10^6
        would have (estimated from the exact fill of 100,000 of its rows),
        with an NRMSE 0.6 % above theirs on those rows (bench/cases/knn.py);
        the cost grows as the sample gets sparser or the data less smooth.
        The fallbacks (column mean or most frequent label) still come from
        every fitted row.
    random_state : int, RandomState instance or None, default=None
        Seeds the donor sample of ``max_donors``; unused without it. The
        sample is part of the fitted state, so every transform, batch and
        Dask partition uses the same donors.
    verbose : int, default=0
        1 or more shows a progress bar over the row blocks of transform.

    Attributes
    ----------
    categorical_ : ndarray of bool, shape (n_features,)
        Whether each column is categorical.
    categories_ : list
        Per column None (numeric) or the list of its labels; codes index it.
    n_categories_ : ndarray of int64
        0 for numeric columns, the number of labels for categorical ones.
    fit_X_ : ndarray of shape (n_donors, n_features)
        The donors as codes: the fitted table, or the sample of
        ``max_donors`` of its rows in their order.
    n_features_in_ : int
    feature_names_in_ : ndarray of str
    """

    _parameter_constraints = {
        **_BaseImputer._parameter_constraints,
        "missing_values": [MissingValues()],
        "n_neighbors": [Interval(numbers.Integral, 1, None, closed="left")],
        "weights": [StrOptions({"uniform", "distance"}), callable],
        "metric": [StrOptions({"nan_euclidean", "gower", "expected_distance"}), callable],
        "copy": ["boolean"],
        "keep_empty_features": ["boolean"],
        "max_donors": [Interval(numbers.Integral, 1, None, closed="left"), None],
        "random_state": ["random_state"],
        "verbose": ["verbose"],
    }

    def __init__(self, *, missing_values=np.nan, n_neighbors=5, weights="uniform",
                 metric="nan_euclidean", copy=True, categorical_features=None,
                 add_indicator=False, keep_empty_features=False, max_donors=None,
                 random_state=None, verbose=0):
        self.missing_values = missing_values
        self.n_neighbors = n_neighbors
        self.weights = weights
        self.metric = metric
        self.copy = copy
        self.categorical_features = categorical_features
        self.add_indicator = add_indicator
        self.keep_empty_features = keep_empty_features
        self.max_donors = max_donors
        self.random_state = random_state
        self.verbose = verbose

    def _fit_codes(self, Z: np.ndarray) -> None:
        if callable(self.weights) and self.metric in ("gower", "expected_distance"):
            raise ValueError(f"callable weights need metric='nan_euclidean' or a callable "
                             f"metric, not {self.metric!r}")
        self.fit_X_ = self._donors(Z)
        self.fallback_ = _start_fills(Z, self.n_categories_)
        # The fitted range scales numbers for expected_distance only.
        numeric = Z[:, ~self.categorical_] if self.metric == "expected_distance" else Z[:0, :0]
        with _nan_statistics():
            low = np.nanmin(numeric, axis=0) if numeric.size else np.zeros(numeric.shape[1])
            span = np.nanmax(numeric, axis=0) - low if numeric.size else np.ones(numeric.shape[1])
        self.range_low_ = np.nan_to_num(low)
        self.range_span_ = np.where(np.isfinite(span) & (span > 0), span, 1.0)

    def _donors(self, Z: np.ndarray) -> np.ndarray:
        """The rows kept as donors: all, or a sample of ``max_donors`` in table order."""
        if self.max_donors is None or Z.shape[0] <= self.max_donors:
            return Z
        rng = check_random_state(self.random_state)
        # Sorted, so that donors keep their order and equal distances are
        # settled by position as in the whole table.
        kept = np.sort(rng.choice(Z.shape[0], size=self.max_donors, replace=False))
        return np.ascontiguousarray(Z[kept])

    def _measure(self, Z: np.ndarray) -> np.ndarray:
        """The columns distances are measured on, for the chosen metric."""
        if self.metric == "gower" or (self.metric == "nan_euclidean"
                                       and not self.categorical_.any()):
            return Z
        numeric = Z[:, ~self.categorical_]
        if self.metric == "expected_distance":
            numeric = (numeric - self.range_low_) / self.range_span_
        blocks = [numeric]
        # One-hot blocks: a label mismatch adds 1 to the squared distance
        # (two cells of 1/sqrt(2)) instead of the gap between two codes.
        scale = np.sqrt(0.5) if self.metric == "nan_euclidean" else 1.0
        for j in np.flatnonzero(self.categorical_):
            blocks.append(_one_hot(Z[:, j], self.n_categories_[j], scale))
        return np.ascontiguousarray(np.hstack(blocks)) if len(blocks) > 1 else \
            np.ascontiguousarray(numeric)

    def _transform_codes(self, Z: np.ndarray) -> np.ndarray:
        rows = np.flatnonzero(np.isnan(Z).any(axis=1))
        if rows.size == 0:
            return Z
        donors = self._measure(self.fit_X_)
        if callable(self.metric) or callable(self.weights):
            return self._transform_in_python(Z, rows, donors)
        n_blocks = -(-rows.size // _ROW_BLOCK)
        with progress(n_blocks, "KNN rows", self.verbose, unit="block") as bar:
            for start in range(0, rows.size, _ROW_BLOCK):
                block = rows[start:start + _ROW_BLOCK]
                values = np.ascontiguousarray(Z[block])
                out = np.empty_like(values)
                _engine.knn_fill(self._measure(values), values, donors, self.fit_X_,
                                 self.n_categories_, self.fallback_, out, self.n_neighbors,
                                 self.weights, self.metric)
                Z[block] = out
                bar.update()
        return Z

    def _transform_in_python(self, Z: np.ndarray, rows: np.ndarray,
                             donors: np.ndarray) -> np.ndarray:
        """The fill of callable metrics or weights, one receiving row at a time."""
        metric = "nan_euclidean" if isinstance(self.metric, str) else self.metric
        with progress(rows.size, "KNN rows", self.verbose, unit="row") as bar:
            for i in rows:
                row = Z[i].copy()
                distances = pairwise_distances(self._measure(row[None, :]), donors, metric=metric,
                                               ensure_all_finite=False, missing_values=np.nan)[0]
                for j in np.flatnonzero(np.isnan(row)):
                    Z[i, j] = self._fill_from(j, distances)
                bar.update()
        return Z

    def _fill_from(self, j: int, distances: np.ndarray) -> float:
        """One cell of column j from the donors at ``distances``."""
        values = self.fit_X_[:, j]
        candidates = np.flatnonzero(~np.isnan(values) & ~np.isnan(distances))
        if candidates.size == 0:
            return self.fallback_[j]
        nearest = candidates[np.argsort(distances[candidates], kind="stable")[:self.n_neighbors]]
        weights = self._donor_weights(distances[nearest])
        if self.n_categories_[j]:
            votes = np.bincount(values[nearest].astype(np.intp), weights=weights,
                                minlength=int(self.n_categories_[j]))
            return float(np.argmax(votes))
        total = weights.sum()
        return float(values[nearest] @ weights / total) if total > 0 else \
            float(values[nearest].mean())

    def _donor_weights(self, distances: np.ndarray) -> np.ndarray:
        if callable(self.weights):
            return np.asarray(self.weights(distances[None, :]), dtype=np.float64).reshape(-1)
        if self.weights == "uniform":
            return np.ones_like(distances)
        if np.any(distances == 0):
            return (distances == 0).astype(np.float64)
        return 1.0 / distances

    def _check_state(self, state: dict) -> None:
        if "fit_X_" not in state:
            return
        counts = state["n_categories_"]
        fit_X = check_state_array(state, "fit_X_", np.float64, (None, counts.size), "finite or NaN")
        if fit_X.shape[0] < 1:
            raise ValueError("malformed fitted state: fit_X_ holds no donor")
        for j in np.flatnonzero(counts):
            codes = fit_X[:, j][~np.isnan(fit_X[:, j])]
            if np.any((codes < 0) | (codes >= counts[j]) | (codes != np.round(codes))):
                raise ValueError(f"malformed fitted state: column {j} holds a code that is "
                                 "not a category")
        check_state_fills(state, "fallback_")
        # The fitted range scales the numeric columns for expected_distance only.
        scaled = int(np.sum(counts == 0)) if state.get("metric") == "expected_distance" else 0
        check_state_array(state, "range_low_", np.float64, (scaled,), "finite")
        check_state_array(state, "range_span_", np.float64, (scaled,), "positive and finite")
