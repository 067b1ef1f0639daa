"""Fill each column with one learned value."""

from __future__ import annotations

import numbers

import numpy as np
from sklearn.utils._param_validation import StrOptions

from norvale._base import _BaseImputer


def _most_frequent(values: np.ndarray) -> float:
    # Ties go to the smallest value (the first category in label order), as
    # in scikit-learn, so a refit on shuffled rows gives the same fill.
    present = values[~np.isnan(values)]
    if present.size == 0:
        return np.nan
    uniques, counts = np.unique(present, return_counts=True)
    return float(uniques[np.argmax(counts)])


class SimpleImputer(_BaseImputer):
    """Fill missing cells with a per-column statistic.

    Categorical columns (object, string, category and bool columns, and those
    named in ``categorical_features``) always receive a label: their most
    frequent one, or ``fill_value`` with ``strategy="constant"``.

    Parameters
    ----------
    strategy : {"mean", "median", "most_frequent", "constant"}, default="mean"
        Statistic of numeric columns.
    fill_value : str or number, default=None
        Fill of ``strategy="constant"``; None means 0 in numeric columns and
        ``"missing_value"`` in categorical ones. A label not seen at fit is
        added to that column's categories.
    categorical_features : array-like of int, str or bool, default=None
        Number-coded columns to treat as categorical (indices, names or a
        mask).
    add_indicator : bool, default=False
        Append a bool column per feature that had missing cells at fit.

    Attributes
    ----------
    statistics_ : ndarray of shape (n_features,)
        The fill of each column (a category code for categorical columns);
        NaN for a categorical column without any label at fit, which stays
        missing. A numeric column without any value at fit is filled with 0.
    categorical_, categories_, n_categories_ : see :class:`KNNImputer`.
    n_features_in_ : int
    feature_names_in_ : ndarray of str
    """

    _parameter_constraints = {
        "strategy": [StrOptions({"mean", "median", "most_frequent", "constant"})],
        "fill_value": [str, numbers.Real, None],
        "categorical_features": ["array-like", None],
        "add_indicator": ["boolean"],
    }

    def __init__(self, *, strategy="mean", fill_value=None, categorical_features=None,
                 add_indicator=False):
        self.strategy = strategy
        self.fill_value = fill_value
        self.categorical_features = categorical_features
        self.add_indicator = add_indicator

    def _fit_codes(self, Z: np.ndarray) -> None:
        statistics = np.empty(Z.shape[1])
        for j in range(Z.shape[1]):
            statistics[j] = (self._categorical_fill(j, Z[:, j]) if self.categorical_[j]
                             else self._numeric_fill(Z[:, j]))
        self.statistics_ = statistics

    def _numeric_fill(self, values: np.ndarray) -> float:
        if self.strategy == "constant":
            return 0.0 if self.fill_value is None else float(self.fill_value)
        if np.isnan(values).all():
            return 0.0
        if self.strategy == "mean":
            return float(np.nanmean(values))
        if self.strategy == "median":
            return float(np.nanmedian(values))
        return _most_frequent(values)

    def _categorical_fill(self, j: int, codes: np.ndarray) -> float:
        if self.strategy != "constant":
            return _most_frequent(codes)
        label = "missing_value" if self.fill_value is None else self.fill_value
        labels = self.categories_[j]
        if label not in labels:
            labels.append(label)
            self.n_categories_[j] = len(labels)
        return float(labels.index(label))

    def _transform_codes(self, Z: np.ndarray) -> np.ndarray:
        np.copyto(Z, self.statistics_, where=np.isnan(Z))
        return Z

    def _check_state(self, state: dict) -> None:
        if "statistics_" in state:
            stats = np.asarray(state["statistics_"])
            counts = np.asarray(state.get("n_categories_"))
            if stats.shape != counts.shape or stats.dtype.kind != "f":
                raise ValueError("malformed fitted state: statistics_ per column expected")
            categorical = counts > 0
            codes = stats[categorical & ~np.isnan(stats)]
            if np.any((codes < 0) | (codes >= counts[categorical & ~np.isnan(stats)])
                      | (codes != np.round(codes))):
                raise ValueError("malformed fitted state: a fill code is not a category")
