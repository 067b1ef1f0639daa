"""Fill each column with one learned value."""

from __future__ import annotations

import numbers

import numpy as np
import scipy.sparse as sp
from sklearn.base import _fit_context
from sklearn.utils._param_validation import MissingValues, StrOptions
from sklearn.utils.validation import _check_n_features, check_array, check_is_fitted

from norvale import _engine
from norvale._base import _BaseImputer, _fill_gaps, _is_nan_marker, _start_fills, check_state_fills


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
    missing_values : number, str, np.nan, None or pd.NA, default=np.nan
        The marker of a missing cell. NaN, None and pd.NA cells are always
        missing; with a marker other than NaN, cells equal to it are missing
        too, and a NaN in a numeric column is refused as ambiguous.
    strategy : {"mean", "median", "most_frequent", "constant"} or callable, default="mean"
        Statistic of numeric columns. A callable receives a column's
        present values (a 1-D array; labels for categorical columns) and
        returns its fill.
    fill_value : str or number, default=None
        Fill of ``strategy="constant"``; None means 0 in numeric columns and
        ``"missing_value"`` in categorical ones. A label not seen at fit is
        added to that column's categories.
    copy : bool, default=True
        False fills a NumPy array in place when the output has its shape
        and dtype (no column dropped, no indicator); otherwise a new table
        is returned anyway.
    categorical_features : array-like of int, str or bool, default=None
        Number-coded columns to treat as categorical (indices, names or a
        mask).
    add_indicator : bool, default=False
        Append a bool column per feature that had missing cells at fit.
    keep_empty_features : bool, default=False
        Keep the columns without any value at fit (numeric ones filled with
        0, or ``fill_value``); by default they are dropped from the output
        with a warning naming them.

    Attributes
    ----------
    statistics_ : ndarray of shape (n_features,)
        The fill of each column (a category code for categorical columns);
        NaN for a dropped column and for a categorical column without any
        label at fit, which stays missing. A kept numeric column without any
        value at fit is filled with 0.
    indicator_ : MissingIndicator or None
        scikit-learn's indicator of the columns that had missing cells.
    categorical_, categories_, n_categories_ : see :class:`KNNImputer`.
    n_features_in_ : int
    feature_names_in_ : ndarray of str
    """

    # The fill returns a new array in Z's cell order, so Z is only read,
    # where it lies.
    _fills_in_place = False
    _any_cell_order = True

    _parameter_constraints = {
        **_BaseImputer._parameter_constraints,
        "missing_values": [MissingValues()],
        "strategy": [StrOptions({"mean", "median", "most_frequent", "constant"}), callable],
        "fill_value": [str, numbers.Real, None],
        "copy": ["boolean"],
        "keep_empty_features": ["boolean"],
    }

    def __init__(self, *, missing_values=np.nan, strategy="mean", fill_value=None, copy=True,
                 categorical_features=None, add_indicator=False, keep_empty_features=False):
        self.missing_values = missing_values
        self.strategy = strategy
        self.fill_value = fill_value
        self.copy = copy
        self.categorical_features = categorical_features
        self.add_indicator = add_indicator
        self.keep_empty_features = keep_empty_features

    def _fills_whole_numbers(self) -> bool:
        if self.strategy == "most_frequent":
            return True
        return self.strategy == "constant" and (
            self.fill_value is None or (isinstance(self.fill_value, numbers.Real)
                                        and float(self.fill_value).is_integer()))

    def _check_fit_table(self, Z, X) -> np.ndarray:
        if self.strategy != "mean" or self.categorical_.any():
            return super()._check_fit_table(Z, X)
        # The means need one read of every cell, and so does the check of
        # magnitudes: one native pass gives both, and _fit_codes takes the
        # sums of this Z from here instead of reading it again.
        sums, counts, largest = np.empty(Z.shape[1]), np.empty(Z.shape[1]), np.empty(Z.shape[1])
        _engine.column_totals(Z, sums, counts, largest)
        self._refuse_magnitudes(largest, Z, X)
        self._fit_totals = (Z, sums, counts)
        return Z

    def _column_means(self, Z: np.ndarray) -> np.ndarray | None:
        """The means of Z's columns if its check gathered them, else None."""
        checked, sums, counts = self.__dict__.pop("_fit_totals", (None, None, None))
        if checked is not Z:
            return None
        with np.errstate(invalid="ignore", divide="ignore"):
            return np.where(counts > 0, sums / counts, 0.0)

    def _fit_codes(self, Z: np.ndarray) -> None:
        # Means and most frequent codes come from one native pass, read only
        # when some column takes one; other statistics column by column.
        labels_by_mode = not (self.strategy == "constant" or callable(self.strategy))
        starts = self._column_means(Z)
        if starts is None and (self.strategy == "mean" or (labels_by_mode and self.categorical_.any())):
            starts = _start_fills(Z, self.n_categories_, self.categorical_)
        statistics = np.empty(Z.shape[1])
        for j in range(Z.shape[1]):
            if self.categorical_[j]:
                statistics[j] = starts[j] if labels_by_mode else self._categorical_fill(j, Z[:, j])
            elif self.strategy == "mean":
                statistics[j] = starts[j]
            else:
                statistics[j] = self._numeric_fill(j, Z[:, j])
        # Dropped columns have no statistic, as in scikit-learn.
        statistics[self.empty_features_] = np.nan
        self.statistics_ = statistics

    def _sums_over_rows(self) -> bool:
        return self.strategy == "mean" and not self.categorical_.any()

    def _set_row_sums(self, sums: np.ndarray, counts: np.ndarray) -> None:
        # Columns empty in the sample keep their fate (dropped or kept as 0).
        kept = ~np.isin(np.arange(sums.size), self.empty_features_) & (counts > 0)
        self.statistics_[kept] = sums[kept] / counts[kept]

    def _fit_transform_codes(self, Z: np.ndarray) -> np.ndarray:
        self._fit_codes(Z)  # reads Z without changing it: no copy needed
        return self._transform_codes(Z)

    def _numeric_fill(self, j: int, values: np.ndarray) -> float:
        if self.strategy == "constant":
            if self.fill_value is None:
                return 0.0
            if not isinstance(self.fill_value, numbers.Real):
                raise ValueError(
                    f"fill_value={self.fill_value!r} (of type {type(self.fill_value)!r}) cannot "
                    f"be cast to the numeric column {self._column_label(j)!r}"
                )
            return float(self.fill_value)
        present = values[~np.isnan(values)]
        if present.size == 0:
            return 0.0
        if callable(self.strategy):
            return float(self.strategy(present))
        if self.strategy == "mean":
            return float(present.mean())
        if self.strategy == "median":
            return float(np.median(present))
        return _most_frequent(values)

    def _categorical_fill(self, j: int, codes: np.ndarray) -> float:
        if self.strategy == "constant":
            return self._label_code(j, "missing_value" if self.fill_value is None
                                    else self.fill_value)
        present = codes[~np.isnan(codes)].astype(np.intp)
        if present.size == 0:
            return np.nan
        labels = np.asarray(self.categories_[j], dtype=object)[present]
        return self._label_code(j, self.strategy(labels))

    def _label_code(self, j: int, label) -> float:
        """The code of a fill label, added to the column's categories if new."""
        label = label.item() if isinstance(label, np.generic) else label
        labels = self.categories_[j]
        if label not in labels:
            labels.append(label)
            self.n_categories_[j] = len(labels)
        return float(labels.index(label))

    # ---- sparse input ----------------------------------------------------------
    # A sparse table is numeric; its implicit zeros are values, and only the
    # stored cells can be missing, so the marker may not be 0. Filling
    # rewrites stored cells only: the output keeps the input's sparse format.

    @_fit_context(prefer_skip_nested_validation=True)
    def fit(self, X, y=None):
        if not sp.issparse(X):
            return super().fit(X, y)
        return self._atomically(lambda: self._fit_sparse(X))

    def transform(self, X):
        if not sp.issparse(X):
            return super().transform(X)
        return self._transform_sparse(X)

    @_fit_context(prefer_skip_nested_validation=True)
    def fit_transform(self, X, y=None):
        if not sp.issparse(X):
            return super().fit_transform(X, y)
        return self.fit(X).transform(X)

    def _check_sparse(self, X, reset: bool, copy: bool):
        if not _is_nan_marker(self.missing_values) and self.missing_values == 0:
            raise ValueError("Imputation not possible when missing_values == 0 and input is "
                             "sparse. Provide a dense array instead.")
        if not isinstance(self.missing_values, numbers.Real) and not _is_nan_marker(
                self.missing_values):
            raise ValueError("a sparse table is numeric: missing_values must be a number or NaN")
        X = check_array(X, accept_sparse=("csc", "csr"), dtype=(np.float64, np.float32),
                        ensure_all_finite="allow-nan" if _is_nan_marker(self.missing_values)
                        else True, copy=copy)
        if reset:
            self._check_names(X, reset=True)
        _check_n_features(self, X, reset=reset)
        if np.isinf(X.data).any():
            raise ValueError("Input X contains infinity; only NaN may mark a missing cell")
        return X

    def _stored_gaps(self, data: np.ndarray) -> np.ndarray:
        return np.isnan(data) if _is_nan_marker(self.missing_values) else \
            data == self.missing_values

    def _fit_sparse(self, X):
        X = self._check_sparse(X, reset=True, copy=False).tocsc()
        n_rows, n_columns = X.shape
        self.categorical_ = np.zeros(n_columns, dtype=bool)
        self.categories_ = [None] * n_columns
        self.n_categories_ = np.zeros(n_columns, dtype=np.int64)
        statistics = np.empty(n_columns)
        has_gaps = np.zeros(n_columns, dtype=bool)
        for j in range(n_columns):
            stored = X.data[X.indptr[j]:X.indptr[j + 1]]
            gaps = self._stored_gaps(stored)
            has_gaps[j] = gaps.any()
            # The column's values: stored ones that are not missing, and its
            # implicit zeros.
            values = np.concatenate([stored[~gaps], np.zeros(n_rows - stored.size)])
            statistics[j] = self._numeric_fill(j, values)
            if values.size == 0 and not self.keep_empty_features:
                statistics[j] = np.nan
        self.indicator_features_ = (np.flatnonzero(has_gaps).astype(np.int64)
                                    if self.add_indicator else np.empty(0, dtype=np.int64))
        self.empty_features_ = (np.empty(0, dtype=np.int64) if self.keep_empty_features
                                else np.flatnonzero(np.isnan(statistics)).astype(np.int64))
        self.statistics_ = statistics
        return self

    def _transform_sparse(self, X):
        check_is_fitted(self, "categorical_")
        if self.categorical_.any():
            raise TypeError("this imputer was fitted on labels; a sparse table holds numbers only")
        fmt = X.format if sp.issparse(X) else "csr"
        X = self._check_sparse(X, reset=False, copy=self.copy or X.format not in ("csc", "csr"))
        columns = X.indices if X.format == "csr" else np.repeat(
            np.arange(X.shape[1]), np.diff(X.indptr))
        gaps = self._stored_gaps(X.data)
        X.data[gaps] = self.statistics_[columns[gaps]]
        self._warn_dropped(X)
        out = X[:, self._kept_features()] if len(self.empty_features_) else X
        if len(self.indicator_features_):
            position = np.full(X.shape[1], -1)
            position[self.indicator_features_] = np.arange(len(self.indicator_features_))
            rows = X.indices if X.format == "csc" else np.repeat(np.arange(X.shape[0]),
                                                                 np.diff(X.indptr))
            marked = gaps & (position[columns] >= 0)
            indicator = sp.coo_matrix(
                (np.ones(marked.sum(), dtype=X.dtype), (rows[marked], position[columns[marked]])),
                shape=(X.shape[0], len(self.indicator_features_)))
            out = sp.hstack([out, indicator], format=fmt)
        return out.asformat(fmt)

    def inverse_transform(self, X):
        """Put the missing marker back where the indicator says a cell was missing.

        Needs ``add_indicator=True``. Columns dropped at fit come back
        entirely missing.

        Parameters
        ----------
        X : array-like of shape (n_samples, n_kept_features + n_indicator_features)
            The output of :meth:`transform`.

        Returns
        -------
        X_original : ndarray of shape (n_samples, n_features_in_)
        """
        check_is_fitted(self, "categorical_")
        if not self.add_indicator:
            raise ValueError(
                "'inverse_transform' works only when 'SimpleImputer' is instantiated with "
                f"'add_indicator=True'. Got 'add_indicator={self.add_indicator}' instead."
            )
        X = X.toarray() if sp.issparse(X) else np.asarray(X)
        kept = self._kept_features()
        n_indicator = len(self.indicator_features_)
        if X.ndim != 2 or X.shape[1] != len(kept) + n_indicator:
            raise ValueError(f"X has {X.shape[-1]} columns; the transform of this imputer "
                             f"has {len(kept) + n_indicator}")
        marker = self.missing_values
        if X.dtype == object or isinstance(marker, str):
            dtype = object
        else:
            # Numbers: any of pandas' markers goes back as NaN.
            dtype = np.result_type(X.dtype, np.float64)
            marker = np.nan if _is_nan_marker(marker) else marker
        out = np.full((X.shape[0], self.n_features_in_), marker, dtype=dtype)
        out[:, kept] = X[:, :len(kept)]
        gaps = X[:, len(kept):].astype(bool)
        for k, j in enumerate(self.indicator_features_):
            out[gaps[:, k], j] = marker
        return out

    def _transform_codes(self, Z: np.ndarray) -> np.ndarray:
        # Columns without a statistic (dropped, or categorical without any
        # label) keep their gaps: a NaN fill leaves a cell as it is.
        return _fill_gaps(Z, self.statistics_)

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.input_tags.sparse = True
        return tags

    def _check_state(self, state: dict) -> None:
        if "statistics_" in state:
            # Columns dropped for having no value have no statistic.
            dropped = np.isin(np.arange(state["n_categories_"].size),
                              state.get("empty_features_", np.empty(0, np.int64)))
            check_state_fills(state, "statistics_", gaps=dropped)
