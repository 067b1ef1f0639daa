"""Shared validation and table handling of the norvale estimators.

Every estimator derives from :class:`_BaseImputer`. The base turns the caller's
table (array-like or DataFrame) into one float64 code matrix ``Z``: numeric
columns hold their values, categorical columns the code ``0..k-1`` of a label,
and NaN marks every missing cell (NaN, None, ``pd.NA``, ``pd.NaT``). A
subclass only learns from ``Z`` and fills it; the base maps labels with the
categories learned at fit and rebuilds the caller's kind of table.

A subclass provides:

- ``__init__`` with keyword parameters, ``categorical_features=None`` and
  ``add_indicator=False`` among them (``verbose=0`` where work is long);
- ``_parameter_constraints`` (scikit-learn's format), extending the base's
  ``{**_BaseImputer._parameter_constraints, ...}``; the base validates the
  parameters at the start of ``fit`` / ``fit_transform``;
- ``_fit_codes(Z)`` and ``_transform_codes(Z) -> Z`` (filling in place is
  fine: ``Z`` is a fresh array, unless the subclass sets ``_fills_in_place =
  False`` and returns a new array instead), optionally
  ``_fit_transform_codes``;
- optionally ``_fills_whole_numbers()``: True when its numeric fills keep
  whole numbers (a mode, a donor's value), so integer columns keep their
  dtype; by default they become float;
- optionally ``_check_state(state)`` raising ValueError for a malformed
  fitted state; the base has already checked the value types and the
  per-column attributes;
- optionally ``_largest_magnitude``: numbers beyond it are refused with the
  column named, before any native work;
- optionally ``_any_cell_order = True`` when its native work reads Z in
  either cell order (a DataFrame's block is then used where it lies);
- optionally ``_batch_dependence()``: why a row's fill depends on the other
  rows filled with it (Dask warns and says so), None when each row is filled
  from that row alone.

Beyond the shared contract: ``feature_names_in_`` is an object ndarray of str,
as scikit-learn defines it (the only array in the fitted state that is not of
bool, integer or float dtype; the state check accepts exactly that), the base
also sets ``indicator_features_`` (int64 indices of the columns that had
missing cells at fit; empty without ``add_indicator``), and
``set_output`` stores its choice in ``_sklearn_output_config`` (a str dict).
A DataFrame comes back with the index, labels and dtypes of the table passed
to that call, so no pandas object is kept in the fitted state.
"""

from __future__ import annotations

import contextlib
import numbers
import os
import warnings

import numpy as np
import pandas as pd
import scipy.sparse as sp
import sklearn
from pandas.api import types as pdt
from sklearn.base import BaseEstimator, TransformerMixin, _fit_context
from sklearn.utils._set_output import ADAPTERS_MANAGER, _get_output_config
from sklearn.utils.validation import (
    _check_feature_names,
    _check_feature_names_in,
    _check_n_features,
    check_array,
    check_is_fitted,
)

from norvale import _engine

_LABEL_TYPES = (str, bool, np.bool_, numbers.Real)
# Warnings point at the caller's line: the first frame outside this package
# and scikit-learn's wrappers of fit and transform.
_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))
_CALLER_FRAMES = (_PACKAGE_DIR, os.path.dirname(os.path.abspath(sklearn.__file__)))


@contextlib.contextmanager
def _nan_statistics():
    """Column statistics over NaN: empty columns are handled by the caller."""
    with warnings.catch_warnings(), np.errstate(all="ignore"):
        warnings.simplefilter("ignore", RuntimeWarning)
        yield


def _is_dask(X) -> bool:
    return type(X).__module__.split(".")[0] == "dask"


def _scalar(value):
    """A label as a plain Python scalar (numpy scalars unwrapped)."""
    return value.item() if isinstance(value, np.generic) else value


def _label_sort_key(label):
    # Booleans, then numbers, then strings; strings compare by code point,
    # which is their UTF-8 byte order, so codes do not depend on the locale.
    if isinstance(label, bool):
        return (0, label, "")
    if isinstance(label, numbers.Real):
        return (1, label, "")
    return (2, 0, label)


def _column_name(X, j):
    return X.columns[j] if isinstance(X, pd.DataFrame) else j


def _reject_bad_label(value, name):
    raise TypeError(
        f"column {name!r} holds {type(value).__name__} {value!r}: every cell argument must be a "
        "string, a number, a bool or a missing marker"
    )


def _check_labels(labels, name):
    for label in labels:
        if not isinstance(label, _LABEL_TYPES):
            _reject_bad_label(label, name)
    return labels


def _is_nan_marker(marker) -> bool:
    """Whether ``missing_values`` is one of pandas' own missing markers."""
    return marker is None or marker is pd.NA or marker is pd.NaT or bool(
        isinstance(marker, numbers.Real) and not isinstance(marker, bool) and np.isnan(marker))


def _equals_marker(values, marker) -> np.ndarray:
    """Cells equal to a (non-NaN) ``missing_values`` marker, as a bool mask."""
    values = np.asarray(values)
    if values.dtype.kind in "biuf":
        if not isinstance(marker, numbers.Real):
            return np.zeros(values.shape, dtype=bool)
        return values == marker
    # Compared cell by cell so that a number never equals a string marker.
    same_kind = str if isinstance(marker, str) else numbers.Real
    return np.fromiter((isinstance(v, same_kind) and v == marker for v in values.ravel()),
                       dtype=bool, count=values.size).reshape(values.shape)


class _Column:
    """One input column: its values as an ndarray and its missing mask.

    A cell is missing when pandas says so (NaN, None, ``pd.NA``, ``pd.NaT``)
    or when it equals the ``missing_values`` marker. With a marker other than
    NaN, a NaN in a numeric column is ambiguous (a value or a gap?) and
    refused, as scikit-learn does.
    """

    __slots__ = ("values", "missing", "dtype", "name", "marker")

    def __init__(self, values, dtype, name, marker=np.nan):
        self.values = values
        self.dtype = dtype
        self.name = name
        self.marker = marker
        self.missing = np.asarray(pd.isna(values), dtype=bool)
        if not _is_nan_marker(marker):
            if (isinstance(values, np.ndarray) and values.dtype.kind == "f"
                    and self.missing.any()):
                raise ValueError(
                    f"Input X contains NaN in column {name!r}; with missing_values="
                    f"{marker!r} only that value marks a missing cell"
                )
            self.missing |= _equals_marker(_plain_cells(values), marker)


def _plain_cells(values) -> np.ndarray:
    if isinstance(values, pd.Categorical):
        return np.asarray(values.astype(object))
    return np.asarray(values)


def _reject_time(dtype, name):
    if pdt.is_datetime64_any_dtype(dtype) or pdt.is_timedelta64_dtype(dtype) or isinstance(
        dtype, pd.PeriodDtype
    ):
        raise TypeError(
            f"column {name!r} holds dates or times ({dtype}); convert it to numbers or labels "
            "before imputing"
        )


def _is_categorical_dtype(dtype) -> bool:
    # pandas calls object dtype a string dtype; an object column is decided
    # by its cells instead (numbers only: numeric).
    if dtype == object:
        return False
    return isinstance(dtype, pd.CategoricalDtype) or pdt.is_bool_dtype(dtype) or pdt.is_string_dtype(
        dtype
    )


def _object_is_numeric(column: _Column) -> bool:
    """An object column counts as numeric when every present cell is a number."""
    present = column.values[~column.missing]
    # Without any value there is no number either: labels are what object
    # columns usually hold.
    return present.size > 0 and all(
        isinstance(v, numbers.Real) and not isinstance(v, (bool, np.bool_)) for v in present
    )


def _numeric_values(column: _Column) -> np.ndarray:
    values = column.values
    if values.dtype.kind in "biuf":
        out = values.astype(np.float64)
        if not _is_nan_marker(column.marker):
            out[column.missing] = np.nan
        return out
    out = np.full(len(values), np.nan)
    present = ~column.missing
    try:
        out[present] = values[present].astype(np.float64)
    except (TypeError, ValueError):
        bad = next(v for v in values[present] if not isinstance(v, numbers.Real))
        raise ValueError(
            f"column {column.name!r} was numeric at fit but holds the label {bad!r}"
        ) from None
    return out


def _learn_categories(column: _Column) -> list:
    dtype = column.dtype
    if isinstance(dtype, pd.CategoricalDtype):
        _reject_time(dtype.categories.dtype, column.name)
        labels = [_scalar(c) for c in dtype.categories]
        if not _is_nan_marker(column.marker):
            labels = [c for c, gap in zip(labels, _equals_marker(np.asarray(labels, dtype=object),
                                                                 column.marker)) if not gap]
        return _check_labels(labels, column.name)
    if pdt.is_bool_dtype(dtype):
        return [False, True]
    present = column.values[~column.missing]
    if present.dtype == object:
        # Checked before hashing, so an unhashable cell gets this message too.
        _check_labels(present, column.name)
    labels = [_scalar(v) for v in pd.unique(present)]
    if pdt.is_integer_dtype(dtype):
        labels = [int(v) for v in labels]
    return sorted(labels, key=_label_sort_key)


def _codes(column: _Column, categories: list) -> np.ndarray:
    """Category codes of a column as float64, NaN where missing."""
    index = pd.Index(categories, dtype=object)
    if isinstance(column.dtype, pd.CategoricalDtype):
        mapping = index.get_indexer(column.dtype.categories.astype(object))
        codes = np.asarray(column.values.codes)
        # Indexed only where a category is present: a dtype without any
        # category has an empty mapping.
        found = np.full(len(codes), -1, dtype=np.intp)
        found[codes >= 0] = mapping[codes[codes >= 0]]
    else:
        found = index.get_indexer(np.asarray(column.values, dtype=object))
    unseen = (found < 0) & ~column.missing
    if unseen.any():
        label = _scalar(np.asarray(column.values, dtype=object)[np.argmax(unseen)])
        raise ValueError(
            f"column {column.name!r} holds the label {label!r}, which was not seen at fit"
        )
    out = found.astype(np.float64)
    out[column.missing] = np.nan
    return out


def _as_table(X):
    """The caller's table as a DataFrame or a 2-D ndarray (validated)."""
    if isinstance(X, pd.DataFrame):
        if X.shape[0] < 1:
            raise ValueError(f"Found array with 0 sample(s) (shape={X.shape}) while a minimum of 1 is required.")
        if X.shape[1] < 1:
            raise ValueError(f"Found array with 0 feature(s) (shape={X.shape}) while a minimum of 1 is required.")
        return X
    if sp.issparse(X):
        raise TypeError(
            "sparse input is not supported: its implicit zeros cannot be told from missing "
            "cells; pass a dense array, e.g. X.toarray()"
        )
    if not isinstance(X, np.ndarray):
        first = np.asarray(X)
        X = np.asarray(X, dtype=object) if first.dtype.kind in "OUSV" else first
    elif X.dtype.kind in "USV":
        X = X.astype(object)
    if X.dtype == bool:
        # A bool array cannot hold a missing cell; it counts as numbers 0/1
        # (bool DataFrame columns are categorical).
        X = X.astype(np.float64)
    return check_array(X, dtype=None, ensure_all_finite=False, copy=False)


def _plain_numbers(X) -> bool:
    """Every column is a NumPy int or float column (a copy makes Z)."""
    if isinstance(X, pd.DataFrame):
        return all(isinstance(d, np.dtype) and d.kind in "iuf" for d in X.dtypes)
    return X.dtype.kind in "iuf"


def _series_values(series: pd.Series):
    dtype = series.dtype
    if isinstance(dtype, pd.CategoricalDtype):
        return series.array
    if (isinstance(dtype, pd.api.extensions.ExtensionDtype) and pdt.is_numeric_dtype(dtype)
            and not pdt.is_bool_dtype(dtype)):
        return series.to_numpy(dtype=np.float64, na_value=np.nan)
    return series.to_numpy()


def _columns(X, marker):
    if isinstance(X, pd.DataFrame):
        for j in range(X.shape[1]):
            series = X.iloc[:, j]
            yield _Column(_series_values(series), series.dtype, X.columns[j], marker)
    else:
        for j in range(X.shape[1]):
            yield _Column(X[:, j], X.dtype, j, marker)


class _BaseImputer(TransformerMixin, BaseEstimator, auto_wrap_output_keys=None):
    """Base class of the norvale estimators.

    Subclasses implement ``_fit_codes(Z)`` and ``_transform_codes(Z)`` (and
    may override ``_fit_transform_codes(Z)``). Their ``__init__`` takes
    ``categorical_features`` and ``add_indicator`` beside their own
    parameters.
    """

    # The parameters every estimator takes; a subclass extends them with
    # {**_BaseImputer._parameter_constraints, ...}.
    _parameter_constraints = {
        "categorical_features": ["array-like", None],
        "add_indicator": ["boolean"],
    }

    # Numeric cells beyond this magnitude are refused (None: any finite value).
    _largest_magnitude = None
    # Whether _transform_codes writes into Z. An imputer that returns a new
    # array instead may read a float64 C-ordered input where it lies.
    _fills_in_place = True
    # Whether the imputer reads Z in either cell order. Its Z is then a
    # DataFrame's column-major block where it lies, not a row-major copy.
    _any_cell_order = False

    # ---- validation -------------------------------------------------------

    def _categorical_request(self, X) -> np.ndarray:
        """Columns the caller marked categorical, as a bool mask."""
        n = X.shape[1]
        mask = np.zeros(n, dtype=bool)
        wanted = getattr(self, "categorical_features", None)
        if wanted is None:
            return mask
        wanted = np.asarray(wanted)
        if wanted.dtype.kind == "b":
            if wanted.shape != (n,):
                raise ValueError(
                    f"categorical_features as a mask needs {n} entries, got {wanted.shape}"
                )
            return wanted.copy()
        for key in wanted.tolist():
            if isinstance(key, numbers.Integral) and not isinstance(key, bool):
                if not -n <= key < n:
                    raise ValueError(f"categorical_features: column index {key} is out of range")
                mask[key] = True
            elif isinstance(X, pd.DataFrame) and key in X.columns:
                mask[X.columns.get_loc(key)] = True
            else:
                raise ValueError(f"categorical_features: no column named {key!r}")
        return mask

    def _column_is_categorical(self, column: _Column, requested: bool) -> bool:
        _reject_time(column.dtype, column.name)
        if requested or _is_categorical_dtype(column.dtype):
            return True
        if column.dtype == object:
            if any(isinstance(v, (pd.Timestamp, np.datetime64)) for v in column.values[~column.missing][:1]):
                _reject_time(np.dtype("datetime64[ns]"), column.name)
            return not _object_is_numeric(column)
        if pdt.is_complex_dtype(column.dtype) or not pdt.is_numeric_dtype(column.dtype):
            raise TypeError(f"column {column.name!r} has the unsupported dtype {column.dtype}")
        return False

    def _check_names(self, X, reset: bool) -> None:
        # scikit-learn names features only when every label is a distinct str;
        # tables with other labels (ints, tuples of a MultiIndex, repeated
        # names) are simply unnamed.
        if isinstance(X, pd.DataFrame) and (not X.columns.is_unique or not all(
                isinstance(c, str) for c in X.columns)):
            if reset and hasattr(self, "feature_names_in_"):
                del self.feature_names_in_
            return
        _check_feature_names(self, X, reset=reset)

    def _marker(self):
        """The ``missing_values`` marker (estimators without one: NaN)."""
        return getattr(self, "missing_values", np.nan)

    def _table(self, X):
        """The caller's table, validated (see ``_as_table``)."""
        if isinstance(X, np.ndarray) and X.dtype.kind in "US":
            raise ValueError(
                f"{type(self).__name__} does not support data with dtype {X.dtype}: a "
                "fixed-width string array cannot hold a missing cell (np.nan becomes the text "
                "'nan'); pass an object array"
            )
        return _as_table(X)

    def _check_marker(self, X) -> None:
        marker = self._marker()
        if (isinstance(X, np.ndarray) and X.dtype.kind in "biuf" and not _is_nan_marker(marker)
                and not isinstance(marker, numbers.Real)):
            if X.dtype.kind == "f" and np.isnan(X).any():
                raise ValueError(f"Input X contains NaN; with missing_values={marker!r} only "
                                 "that value marks a missing cell")
            raise ValueError(
                "'X' and 'missing_values' types are expected to be both numerical. Got "
                f"X.dtype={X.dtype} and type(missing_values)={type(marker)}."
            )

    def _validate_fit(self, X) -> tuple:
        X = self._table(X)
        self._check_marker(X)
        self._check_names(X, reset=True)
        _check_n_features(self, X, reset=True)
        requested = self._categorical_request(X)
        if not requested.any() and _plain_numbers(X):
            self.categorical_ = np.zeros(X.shape[1], dtype=bool)
            self.ordered_ = np.zeros(X.shape[1], dtype=bool)
            self.categories_ = [None] * X.shape[1]
            self.n_categories_ = np.zeros(X.shape[1], dtype=np.int64)
            return X, self._check_fit_table(self._numbers(X), X)
        categorical, ordered, categories, blocks = [], [], [], []
        for column, wanted in zip(_columns(X, self._marker()), requested):
            is_cat = self._column_is_categorical(column, bool(wanted))
            categorical.append(is_cat)
            # Ordered categories keep their order as codes (see _learn_categories).
            ordered.append(isinstance(column.dtype, pd.CategoricalDtype) and bool(column.dtype.ordered))
            if is_cat:
                labels = _learn_categories(column)
                categories.append(labels)
                blocks.append(_codes(column, labels))
            else:
                categories.append(None)
                blocks.append(_numeric_values(column))
        self.categorical_ = np.array(categorical, dtype=bool)
        self.ordered_ = np.array(ordered, dtype=bool)
        self.categories_ = categories
        self.n_categories_ = np.array([len(c) if c is not None else 0 for c in categories],
                                      dtype=np.int64)
        return X, self._check_fit_table(self._stack(blocks, X), X)

    def _validate_transform(self, X) -> tuple:
        check_is_fitted(self, "categorical_")
        X = self._table(X)
        self._check_marker(X)
        self._check_names(X, reset=False)
        _check_n_features(self, X, reset=False)
        if not self.categorical_.any() and _plain_numbers(X):
            return X, self._check_finite(self._numbers(X), X)
        blocks = []
        for column, labels in zip(_columns(X, self._marker()), self.categories_):
            _reject_time(column.dtype, column.name)
            blocks.append(_numeric_values(column) if labels is None else _codes(column, labels))
        return X, self._check_finite(self._stack(blocks, X), X)

    def _numbers(self, X) -> np.ndarray:
        """Z of a table of plain numeric columns, in at most one copy."""
        # A copy whenever Z will be written (a fill in place, the marker's
        # cells set to NaN): a float64 array, or a frame of one float64
        # block, would otherwise be the caller's own table.
        marker = self._marker()
        copy = self._fills_in_place or not _is_nan_marker(marker)
        Z = (X.to_numpy(dtype=np.float64, copy=copy) if isinstance(X, pd.DataFrame)
             else np.array(X, dtype=np.float64, order="C", copy=copy or None))
        if not self._any_cell_order:
            Z = np.ascontiguousarray(Z)
        if not _is_nan_marker(marker):
            gaps = np.isnan(Z)
            if gaps.any():
                j = int(np.flatnonzero(gaps.any(axis=0))[0])
                raise ValueError(
                    f"Input X contains NaN in column {_column_name(X, j)!r}; with "
                    f"missing_values={marker!r} only that value marks a missing cell"
                )
            Z[Z == marker] = np.nan
        return Z

    def _check_fit_table(self, Z, X) -> np.ndarray:
        """Subclass hook: the checks of a table to fit on (those of any table
        by default); an override may gather statistics in the same read."""
        return self._check_finite(Z, X)

    def _check_finite(self, Z, X) -> np.ndarray:
        # One native read of Z gives every column's largest magnitude.
        largest = np.empty(Z.shape[1])
        _engine.largest_magnitudes(Z, largest)
        return self._refuse_magnitudes(largest, Z, X)

    def _refuse_magnitudes(self, largest, Z, X) -> np.ndarray:
        """Z, unless a column's largest magnitude is infinite or beyond the
        estimator's limit."""
        # The codes of categorical columns are finite by construction.
        largest[self.categorical_] = 0.0
        if np.isinf(largest).any():
            j = int(np.flatnonzero(np.isinf(largest))[0])
            raise ValueError(
                f"Input X contains infinity in column {_column_name(X, j)!r}; "
                "only NaN may mark a missing cell"
            )
        limit = self._largest_magnitude
        if limit is not None and (largest > limit).any():
            j = int(np.flatnonzero(largest > limit)[0])
            with np.errstate(invalid="ignore"):
                row = int(np.flatnonzero(np.abs(Z[:, j]) > limit)[0])
            raise ValueError(
                f"Input X holds {float(Z[row, j])!r} in column {_column_name(X, j)!r}; "
                f"{type(self).__name__} takes magnitudes up to {limit:g}"
            )
        return Z

    def _stack(self, blocks, X) -> np.ndarray:
        # Filling a Fortran-ordered table column by column writes contiguous
        # memory; one transposing copy then gives the row-major Z.
        Z = np.empty((X.shape[0], len(blocks)), dtype=np.float64, order="F")
        for j, block in enumerate(blocks):
            Z[:, j] = block
        return Z if self._any_cell_order else np.ascontiguousarray(Z)

    # ---- the estimator protocol --------------------------------------------

    def _fit_codes(self, Z: np.ndarray) -> None:
        raise NotImplementedError

    def _transform_codes(self, Z: np.ndarray) -> np.ndarray:
        raise NotImplementedError

    def _fit_transform_codes(self, Z: np.ndarray) -> np.ndarray:
        self._fit_codes(Z.copy())
        return self._transform_codes(Z)

    def _batch_dependence(self) -> str | None:
        """Why a row's fill depends on the rows filled with it; None when every
        row is filled from that row and the fitted state alone."""
        return None

    def _fills_whole_numbers(self) -> bool:
        """Whether every numeric fill is a whole number when the column's values are.

        Decides the output dtype of integer columns: kept when True, float
        otherwise (a nullable integer column becomes Float64). A fill that
        draws observed values (a mode, a donor) keeps whole numbers; a mean
        or a model's prediction does not.
        """
        return False

    def _learn_layout(self, Z: np.ndarray) -> None:
        """Learn at fit which columns every transform returns: the indicator
        columns and the columns dropped for having no value."""
        keep_empty = getattr(self, "keep_empty_features", True)
        self.indicator_features_ = (
            np.flatnonzero(np.isnan(Z).any(axis=0)).astype(np.int64)
            if self.add_indicator else np.empty(0, dtype=np.int64)
        )
        self.empty_features_ = (
            np.empty(0, dtype=np.int64) if keep_empty or Z.shape[0] == 0
            else np.flatnonzero(_empty_columns(Z)).astype(np.int64)
        )

    def _output_dtypes(self, table) -> list:
        """Per column the dtype of its output, by its input dtype and the fill.

        A function of the call's dtypes and of the fitted estimator alone,
        never of the values: every call, batch and Dask partition with the
        same dtypes gets the same output dtypes, and so does Dask's metadata
        (made by transforming a probe row of the collection's dtypes).
        """
        dtypes = list(table.dtypes) if isinstance(table, pd.DataFrame) else [table.dtype] * table.shape[1]
        whole = self._fills_whole_numbers()
        return [_output_dtype(dtype, bool(flag), labels, whole)
                for dtype, flag, labels in zip(dtypes, self.categorical_, self.categories_)]

    @property
    def indicator_(self):
        """The fitted missing indicator (scikit-learn's ``MissingIndicator``), or None.

        Built from ``indicator_features_`` on request, so the fitted state
        stays plain data.
        """
        check_is_fitted(self, "categorical_")
        if not self.add_indicator:
            return None
        from sklearn.impute import MissingIndicator

        indicator = MissingIndicator(missing_values=self._marker(), features="missing-only",
                                     error_on_new=False)
        indicator.features_ = self.indicator_features_.copy()
        indicator._n_features = indicator.n_features_in_ = self.n_features_in_
        indicator._precomputed = False
        if hasattr(self, "feature_names_in_"):
            indicator.feature_names_in_ = self.feature_names_in_
        return indicator

    def _kept_features(self) -> np.ndarray:
        """Indices of the input columns that the output holds."""
        empty = getattr(self, "empty_features_", np.empty(0, dtype=np.int64))
        return np.setdiff1d(np.arange(self.n_features_in_), empty)

    def _warn_dropped(self, X) -> None:
        empty = getattr(self, "empty_features_", ())
        if len(empty):
            names = [_column_name(X, j) if isinstance(X, pd.DataFrame) else int(j) for j in empty]
            warnings.warn(
                f"Skipping features without any observed values: {names}. At least one "
                f"non-missing value is needed for imputation with {type(self).__name__}; "
                "keep_empty_features=True keeps them",
                UserWarning, skip_file_prefixes=_CALLER_FRAMES)

    def _atomically(self, step):
        """Run a fitting step so that a failure (or Ctrl-C) leaves the
        estimator as it was: the column attributes learned by validation must
        never pair with the models of an earlier fit."""
        saved = dict(self.__dict__)
        try:
            return step()
        except BaseException:
            self.__dict__.clear()
            self.__dict__.update(saved)
            raise

    # Nested estimators (IterativeImputer's estimator=) validate their own
    # parameters as they are fitted.
    @_fit_context(prefer_skip_nested_validation=False)
    def fit(self, X, y=None):
        """Learn the column kinds, the categories and the imputation model.

        Parameters
        ----------
        X : array-like or DataFrame of shape (n_samples, n_features)
            Table with missing cells (NaN, None, pd.NA or pd.NaT).
        y : None
            Ignored.

        Returns
        -------
        self : object
            The fitted estimator.
        """
        if _is_dask(X):
            from norvale import _dask

            return _dask.fit(self, X)
        def step():
            _, Z = self._validate_fit(X)
            self._learn_layout(Z)
            self._fit_codes(Z)
            return self

        return self._atomically(step)

    def transform(self, X):
        """Fill the missing cells of a table.

        Parameters
        ----------
        X : array-like or DataFrame of shape (n_samples, n_features)
            Table with the columns seen at fit.

        Returns
        -------
        X_filled : ndarray or DataFrame
            The caller's kind of table with the missing cells filled.
        """
        if _is_dask(X):
            from norvale import _dask

            return _dask.transform(self, X)
        X, Z = self._validate_transform(X)
        indicator = np.isnan(Z[:, self.indicator_features_])
        return self._rebuild(X, self._transform_codes(Z), indicator)

    @_fit_context(prefer_skip_nested_validation=False)
    def fit_transform(self, X, y=None):
        """Fit on a table and fill its missing cells.

        Parameters
        ----------
        X : array-like or DataFrame of shape (n_samples, n_features)
            Table with missing cells.
        y : None
            Ignored.

        Returns
        -------
        X_filled : ndarray or DataFrame
            The caller's kind of table with the missing cells filled.
        """
        if _is_dask(X):
            return self.fit(X).transform(X)
        def step():
            table, Z = self._validate_fit(X)
            self._learn_layout(Z)
            indicator = np.isnan(Z[:, self.indicator_features_])
            return self._rebuild(table, self._fit_transform_codes(Z), indicator)

        return self._atomically(step)

    # ---- output -----------------------------------------------------------

    def set_output(self, *, transform=None):
        """Choose the container of ``transform`` results.

        DataFrames always come back as DataFrames with their own index, labels
        and dtypes; ``"pandas"`` also turns array results into DataFrames
        named by :meth:`get_feature_names_out`.

        Parameters
        ----------
        transform : {"default", "pandas", "polars"} or None
            None leaves the choice unchanged.

        Returns
        -------
        self : object
        """
        if transform is not None:
            config = dict(getattr(self, "_sklearn_output_config", {}))
            config["transform"] = transform
            self._sklearn_output_config = config
        return self

    def get_feature_names_out(self, input_features=None):
        """Names of the output columns, indicator columns last.

        Parameters
        ----------
        input_features : array-like of str or None
            Input names; default ``feature_names_in_`` or ``x0, x1, ...``.

        Returns
        -------
        names : ndarray of str objects
        """
        check_is_fitted(self, "categorical_")
        names = _check_feature_names_in(self, input_features)
        indicator = [f"missingindicator_{names[j]}" for j in self.indicator_features_]
        return np.asarray([names[j] for j in self._kept_features()] + indicator, dtype=object)

    def _labels(self, j: int, codes: np.ndarray) -> np.ndarray:
        """Labels of category codes (object array, NaN where still missing)."""
        labels = np.asarray(self.categories_[j] + [np.nan], dtype=object)
        index = np.where(np.isnan(codes), len(labels) - 1, codes).astype(np.intp)
        return labels[index]

    def _rebuild(self, X, Z: np.ndarray, indicator: np.ndarray):
        """The caller's kind of table from the filled Z and the indicator
        columns (the input's gaps in ``indicator_features_``)."""
        self._warn_dropped(X)
        dtypes = self._output_dtypes(X)
        if isinstance(X, pd.DataFrame):
            return self._rebuild_frame(X, Z, indicator, dtypes)
        out = self._rebuild_array(Z, indicator, dtypes)
        if not getattr(self, "copy", True) and _writable_like(X, out):
            X[...] = out  # copy=False: filled in place, as scikit-learn does
            out = X
        dense = _get_output_config("transform", self)["dense"]
        if dense == "default":
            return out
        return ADAPTERS_MANAGER.adapters[dense].create_container(
            out, X, columns=self.get_feature_names_out)

    def _rebuild_array(self, Z: np.ndarray, indicator: np.ndarray, dtypes: list) -> np.ndarray:
        kept = self._kept_features()
        if any(dtypes[j] == "object" for j in kept):
            out = np.empty((Z.shape[0], len(kept)), dtype=object)
            for k, j in enumerate(kept):
                out[:, k] = self._labels(j, Z[:, j]) if self.categorical_[j] else Z[:, j]
            return np.hstack([out, indicator.astype(object)]) if indicator.shape[1] else out
        dtype = np.result_type(np.float64 if not len(kept) else dtypes[kept[0]],
                               *[dtypes[j] for j in kept])
        # Z already holds every value as float64 (labels of number-coded
        # columns too): one cast of the kept columns, none when nothing changes.
        if self.categorical_.any():
            Z = Z.copy()
            for j in np.flatnonzero(self.categorical_):
                Z[:, j] = np.asarray(self._labels(j, Z[:, j]), dtype=np.float64)
        out = Z[:, kept] if len(kept) < Z.shape[1] else Z
        if dtype.kind in "iub":
            out = _numbers_to(out, dtype.name, None)
        elif dtype != out.dtype:
            out = out.astype(dtype)
        return np.hstack([out, indicator.astype(dtype)]) if indicator.shape[1] else out

    def _rebuild_frame(self, X: pd.DataFrame, Z: np.ndarray, indicator: np.ndarray,
                       dtypes: list):
        kept = self._kept_features()
        labels = [X.columns[j] for j in kept]
        labels += [_indicator_label(X.columns[j]) for j in self.indicator_features_]
        if (not self.categorical_.any() and not len(self.indicator_features_)
                and all(dtypes[j] == "float64" for j in kept)):
            # Every output column is float64: the filled cells become the
            # frame's one block as they lie (column-major Z without a copy).
            out = pd.DataFrame(Z[:, kept] if len(kept) < Z.shape[1] else Z, index=X.index,
                               copy=False)
        else:
            columns = {}
            for j in kept:
                if self.categorical_[j]:
                    values = _labels_to(self._labels(j, Z[:, j]), dtypes[j], X.dtypes.iloc[j])
                else:
                    values = _numbers_to(Z[:, j], dtypes[j], X.columns[j])
                columns[len(columns)] = values
            for k in range(len(self.indicator_features_)):
                columns[len(columns)] = indicator[:, k]
            out = pd.DataFrame(columns, index=X.index, copy=False)
        out.columns = (pd.MultiIndex.from_tuples(labels, names=X.columns.names)
                       if isinstance(X.columns, pd.MultiIndex)
                       else pd.Index(labels, name=X.columns.name, tupleize_cols=False))
        return out

    # ---- fitted state -------------------------------------------------------

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        tags.input_tags.allow_nan = bool(_is_nan_marker(self._marker()))
        tags.input_tags.categorical = True
        return tags

    def __setstate__(self, state):
        # A state that loads must transform: whatever an honest fit cannot
        # produce is refused here, naming the field, rather than failing in
        # a later transform. Pickles and model files both come this way.
        try:
            self._restore(state)
            if _is_fitted_state(self.__dict__):
                self._check_restored_parameters()
                self._fill_a_row_of_gaps()
        except BaseException:
            self.__dict__.clear()
            raise

    def _restore(self, state) -> None:
        """Check a state and take it. A subclass that keeps parts of its state
        in another form (native models) extends this step."""
        if not isinstance(state, dict) or not all(isinstance(k, str) for k in state):
            raise ValueError("the state of a norvale estimator is a dict with str keys")
        for key, value in state.items():
            _check_state_value(key, value)
        if _is_fitted_state(state):
            _check_fitted_columns(state)
        self._check_state(state)
        super().__setstate__(state)

    def _check_state(self, state: dict) -> None:
        """Subclass hook: raise ValueError for a malformed fitted state.

        The base has checked the value types and the per-column attributes;
        the helpers ``check_state_array``, ``check_state_indices``,
        ``check_state_fills`` and ``check_state_native`` check one field each.
        """

    def _check_restored_parameters(self) -> None:
        # Parameters steer transform too (neighbours, metric, iterations): a
        # fitted state holds what the constructor accepts, or it is refused.
        try:
            self._validate_params()
        except (TypeError, ValueError) as error:
            raise ValueError(f"malformed fitted state: {_one_line(error)}") from None

    def _fill_a_row_of_gaps(self) -> None:
        """Transform one row without any value, the last check of a restored state.

        The field checks cannot foresee every way a parameter, a code, an
        index or a native record can break a fill (coefficients that
        overflow over the iterations); a row of gaps runs every column's fill
        path. Nothing of the call stays: no warning, no progress bar, no
        draw from the estimator's random stream.
        """
        marker = self._marker()
        # A numeric column has no gap under a text marker: it holds a value.
        gap = (np.nan if _is_nan_marker(marker) else
               marker if isinstance(marker, numbers.Real) else 0.0)
        names = getattr(self, "feature_names_in_", None)
        columns = list(names) if names is not None else list(range(self.n_features_in_))
        row = pd.DataFrame({c: pd.Series([None], dtype=object) if flag else pd.Series([gap], dtype=float)
                            for c, flag in zip(columns, self.categorical_)})
        saved = dict(self.__dict__)
        if "verbose" in saved:
            self.verbose = 0
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                out = self.transform(row if names is not None else row.to_numpy())
            values = np.asarray(out.to_numpy() if hasattr(out, "to_numpy") else out)
            if values.shape[0] != 1:
                raise ValueError(f"it came out as {values.shape[0]} rows")
            numbers_out = pd.DataFrame(values).apply(pd.to_numeric, errors="coerce").to_numpy(dtype=float)
            if np.isinf(numbers_out).any():
                raise ValueError("it is filled with an infinite number")
        except Exception as error:  # noqa: BLE001 - whatever the fill raised
            raise ValueError(f"malformed fitted state: a row of gaps does not transform: "
                             f"{_one_line(error)}") from None
        finally:
            self.__dict__.clear()
            self.__dict__.update(saved)

    def _column_label(self, j: int):
        """Column j's name as fitted, or its index for an unnamed table."""
        names = getattr(self, "feature_names_in_", None)
        return names[j] if names is not None else j

    def _sums_over_rows(self) -> bool:
        """Subclass hook: whether the fitted statistics are column sums over
        rows divided by counts, which a Dask fit then takes over every row
        (see ``_set_row_sums``)."""
        return False

    def _set_row_sums(self, sums: np.ndarray, counts: np.ndarray) -> None:
        """Subclass hook: the statistics from every row's column sums."""
        raise NotImplementedError


def _indicator_label(label):
    if isinstance(label, tuple):
        return (f"missingindicator_{label[0]}",) + label[1:]
    return f"missingindicator_{label}"


def _start_fills(Z: np.ndarray, n_categories: np.ndarray, categorical=None) -> np.ndarray:
    """Each column's start in one native pass over Z, read in its own cell order.

    A numeric column (``n_categories`` 0) starts at the mean of its values, 0
    without any; a categorical one at its most frequent code (the lowest on
    ties, as scikit-learn's most_frequent), NaN without any: it has no label
    to give. ``categorical`` marks label columns that learned no category.
    """
    fills = np.empty(Z.shape[1])
    _engine.start_fills(Z, np.ascontiguousarray(n_categories, dtype=np.int64), fills)
    if categorical is not None:
        fills[np.asarray(categorical, dtype=bool) & (np.asarray(n_categories) == 0)] = np.nan
    return fills


def _one_hot(codes: np.ndarray, n_categories: int, value: float = 1.0) -> np.ndarray:
    """Indicator columns of category codes: ``value`` in the column of a
    row's code, 0 elsewhere, NaN across the row of a missing code."""
    block = (codes[:, None] == np.arange(n_categories)) * value
    block[np.isnan(codes)] = np.nan
    return block


def _fill_gaps(Z: np.ndarray, fills: np.ndarray, order: str = "K") -> np.ndarray:
    """A new array in Z's cell order (or ``order``): Z with each gap of column
    j set to ``fills[j]`` (a NaN fill leaves the gap), in one native pass."""
    out = np.empty_like(Z, order=order)
    _engine.fill_gaps(Z, np.ascontiguousarray(fills, dtype=np.float64), out)
    return out


def _empty_columns(Z: np.ndarray) -> np.ndarray:
    """Mask of the columns of Z without any value.

    Only columns whose first cell is missing can be empty, so the full scan
    covers those alone (usually few).
    """
    if Z.shape[0] == 0:
        return np.ones(Z.shape[1], dtype=bool)
    empty = np.isnan(Z[0])
    if empty.any():
        empty[empty] = np.isnan(Z[:, empty]).all(axis=0)
    return empty


def _writable_like(X, out: np.ndarray) -> bool:
    return (isinstance(X, np.ndarray) and X.shape == out.shape and X.dtype == out.dtype
            and X.flags.writeable)


def _all_numbers(labels) -> bool:
    return all(isinstance(v, numbers.Real) and not isinstance(v, (bool, np.bool_)) for v in labels)


def _output_dtype(dtype, categorical: bool, labels, whole: bool) -> str:
    """The name of a column's output dtype, decided at fit.

    It depends on the input dtype and on whether the fills keep whole
    numbers, never on the values of one call, so every transform, batch and
    Dask partition returns the same dtypes. Integer columns whose fill may be
    fractional (a mean) become float64, nullable ones Float64.
    """
    if categorical:
        if isinstance(dtype, pd.CategoricalDtype):
            return "category"
        if pdt.is_bool_dtype(dtype) and all(isinstance(v, (bool, np.bool_)) for v in labels):
            return "bool" if dtype == bool else "boolean"
        if isinstance(dtype, pd.StringDtype):
            return str(dtype) if all(isinstance(v, str) for v in labels) else "object"
        if dtype == object or not pdt.is_numeric_dtype(dtype) or not _all_numbers(labels):
            return "object"
        # Number-coded labels: a fill is one of them, so whole numbers stay.
        # Without any label a gap stays, which only floats can hold.
        whole = bool(labels)
    if isinstance(dtype, pd.api.extensions.ExtensionDtype):
        if pdt.is_float_dtype(dtype):
            return str(dtype)
        if pdt.is_integer_dtype(dtype) and whole:
            return str(dtype)
        return "Float64"
    if dtype.kind == "f":
        return dtype.name
    if dtype.kind in "iu" and whole:
        return dtype.name
    return "float64"


def _numbers_to(values: np.ndarray, name: str, column):
    """Numbers as the output dtype ``name``."""
    dtype = pd.api.types.pandas_dtype(name)
    if isinstance(dtype, np.dtype):
        if dtype.kind in "iub":
            gaps = np.isnan(values)
            if gaps.any():
                raise ValueError(f"column {column!r} of dtype {name} still has a missing cell "
                                 "after imputation" if column is not None else
                                 f"an output column of dtype {name} still has a missing cell")
            if dtype.kind != "b":
                info = np.iinfo(dtype)
                if values.size and (values.min() < info.min or values.max() > info.max):
                    raise ValueError(f"column {column!r}: a fill does not fit its dtype {name}")
            return np.round(values).astype(dtype)
        return values.astype(dtype, copy=False)
    if pdt.is_integer_dtype(dtype):
        gaps = np.isnan(values)
        whole = np.where(gaps, 0.0, np.round(values))
        if issubclass(dtype.construct_array_type(), pd.arrays.IntegerArray):
            return dtype.construct_array_type()(whole.astype(dtype.numpy_dtype), gaps)
        return pd.array(np.where(gaps, None, whole.astype(np.int64)).tolist(), dtype=dtype)
    return pd.array(values, dtype=dtype)


def _labels_to(labels: np.ndarray, name: str, dtype):
    """Labels as the output dtype ``name`` (categories from the call's dtype)."""
    missing = pd.isna(labels)
    if name == "category":
        present = pd.unique(labels[~missing])
        new = [v for v in present if v not in dtype.categories]
        if new:
            dtype = pd.CategoricalDtype(list(dtype.categories) + new, ordered=dtype.ordered)
        return pd.Categorical(labels, dtype=dtype)
    if name == "object":
        return labels
    if name in ("bool", "boolean"):
        if name == "bool" and not missing.any():
            return labels.astype(bool)
        return pd.array(np.where(missing, None, labels).tolist(), dtype="boolean")
    if isinstance(dtype, pd.StringDtype):
        return pd.array(labels, dtype=dtype)  # the call's own storage
    return _numbers_to(np.where(missing, np.nan, labels).astype(np.float64), name, None)


_STATE_SCALARS = (type(None), bool, int, float, str, bytes, type(pd.NA))


_CALLABLE_PARAMETERS = ("post", "passive")
_ESTIMATOR_PARAMETERS = ("estimator",)


def _check_state_value(key, value, depth=0):
    if depth > 8:
        raise ValueError(f"state entry {key!r} nests too deeply")
    if isinstance(value, _STATE_SCALARS):
        return
    if isinstance(value, np.ndarray):
        if value.dtype.kind in "biuf" or (key == "feature_names_in_" and value.dtype == object
                                          and all(isinstance(v, str) for v in value.ravel())):
            return
        raise ValueError(f"state entry {key!r} is an array of unsupported dtype {value.dtype}")
    if isinstance(value, (list, tuple)):
        for item in value:
            _check_state_value(key, item, depth + 1)
        return
    # Parameters keyed by column take column names or indices.
    if isinstance(value, dict) and all(isinstance(k, (str, int)) for k in value):
        for item in value.values():
            _check_state_value(key, item, depth + 1)
        return
    # Per-column hooks of MICE (post-processing, passive formulas) are the
    # caller's functions: a pickle that holds them has already run the
    # code that built them.
    if key in _CALLABLE_PARAMETERS and depth == 1 and callable(value):
        return
    # A column model fitted in Python by a scikit-learn estimator, which the
    # pickle has already built.
    if key == "column_models_" and isinstance(value, BaseEstimator):
        return
    # A fitted norvale estimator inside (IterativeImputer's initial_imputer_)
    # has checked its own state as it was unpickled.
    if depth == 0 and isinstance(value, _BaseImputer):
        return
    # A scikit-learn estimator as a parameter (IterativeImputer's
    # estimator), which the pickle has already built.
    if key in _ESTIMATOR_PARAMETERS and depth == 0 and isinstance(value, BaseEstimator):
        return
    raise ValueError(f"state entry {key!r} holds an unsupported {type(value).__name__}")


def _is_fitted_state(state: dict) -> bool:
    # scikit-learn's test (check_is_fitted): any attribute ending in "_".
    return any(key.endswith("_") and not key.startswith("__") for key in state)


def _check_fitted_columns(state: dict) -> None:
    """The per-column attributes agree with each other and with n_features_in_."""
    n = state.get("n_features_in_")
    if not (type(n) is int and n >= 1):
        raise ValueError(f"malformed fitted state: n_features_in_ is {_short(n)}, not a count "
                         "of columns")
    categorical = check_state_array(state, "categorical_", bool, (n,))
    counts = check_state_array(state, "n_categories_", np.int64, (n,))
    categories = _field(state, "categories_")
    if not (isinstance(categories, list) and len(categories) == n):
        raise ValueError(f"malformed fitted state: categories_ should be a list of {n} entries")
    for j, (flag, labels, count) in enumerate(zip(categorical, categories, counts)):
        if not (_labels_of_a_fit(labels, count) if flag else labels is None and count == 0):
            want = f"{count} distinct labels" if flag else "None (a numeric column)"
            raise ValueError(f"malformed fitted state: categories_[{j}] should be {want}, not "
                             f"{_short(labels)}")
    check_state_array(state, "ordered_", bool, (n,), required=False)
    for key in ("indicator_features_", "empty_features_"):
        check_state_indices(state, key, n, required=False)
    if len(state.get("indicator_features_", ())) and not state.get("add_indicator", True):
        raise ValueError("malformed fitted state: indicator_features_ without add_indicator")
    # Only keep_empty_features=False drops columns; estimators without it keep all.
    if len(state.get("empty_features_", ())) and state.get("keep_empty_features", True):
        raise ValueError("malformed fitted state: empty_features_ drops columns the fit keeps")
    if "feature_names_in_" in state:
        # Present only for a table fitted with column names: one str each.
        names = state["feature_names_in_"]
        if not (isinstance(names, np.ndarray) and names.shape == (n,) and all(
                isinstance(name, str) for name in names)):
            raise ValueError(f"malformed fitted state: feature_names_in_ should hold {n} texts")


def _one_line(error: BaseException) -> str:
    text = str(error).strip().splitlines()
    return text[0] if text else type(error).__name__


def _short(value) -> str:
    text = repr(value)
    return text if len(text) <= 60 else text[:57] + "..."


def _labels_of_a_fit(labels, count) -> bool:
    """A categorical column's labels as a fit learns them: distinct
    strings, numbers or bools (never NaN), as many as its count."""
    if not (isinstance(labels, list) and len(labels) == count
            and all(isinstance(v, _LABEL_TYPES) for v in labels)):
        return False
    keys = {_label_sort_key(_scalar(v)) for v in labels}
    return len(keys) == len(labels) and not any(v != v for v in labels)


# ---- one field of a restored state ----------------------------------------------
#
# Each helper refuses, with a ValueError naming the field, what an honest fit
# cannot produce: the estimators' _check_state hooks call them field by field.

_VALUE_RULES = {
    "any": lambda v: np.ones(v.shape, dtype=bool),
    "finite": np.isfinite,
    "finite or NaN": lambda v: ~np.isinf(v),
    "positive and finite": lambda v: np.isfinite(v) & (v > 0),
}


def _field(state: dict, key: str):
    try:
        return state[key]
    except KeyError:
        raise ValueError(f"the fitted state lacks {key}") from None


def check_state_array(state: dict, key: str, dtype, shape: tuple, values: str = "any",
                required: bool = True):
    """An array field of exactly ``dtype`` and ``shape`` whose values follow
    ``values`` (one of ``_VALUE_RULES``); a None in ``shape`` takes any length.
    Returns the array (None for an absent optional field)."""
    if not required and key not in state:
        return None
    array = _field(state, key)
    dtype = np.dtype(dtype)
    if not (isinstance(array, np.ndarray) and array.dtype == dtype and array.ndim == len(shape)
            and all(want is None or have == want for have, want in zip(array.shape, shape))):
        got = f"{array.dtype} {array.shape}" if isinstance(array, np.ndarray) else type(array).__name__
        want = tuple("any" if d is None else d for d in shape)
        raise ValueError(f"{key} should be {dtype} of shape {want}, not {got}")
    with np.errstate(invalid="ignore"):
        ok = _VALUE_RULES[values](array)
    if not ok.all():
        at = tuple(int(i) for i in np.argwhere(~ok)[0])
        where = at[0] if len(at) == 1 else list(at)
        raise ValueError(f"{key}[{where}] is {array[at].item()!r}; a fit gives {values} values")
    return array


def check_state_indices(state: dict, key: str, n: int, required: bool = True):
    """Column (or row) indices as a fit keeps them: int64, increasing, below n."""
    index = check_state_array(state, key, np.int64, (None,), required=required)
    if index is not None and not (np.all((index >= 0) & (index < n)) and np.all(np.diff(index) > 0)):
        raise ValueError(f"{key} should hold increasing indices below {n}")
    return index


def check_state_fills(state: dict, key: str, gaps=None):
    """Per-column fills: a finite number for a numeric column, a category
    code for a categorical one. NaN only where ``gaps`` (a mask) allows, and
    in a categorical column without labels (which has nothing to give)."""
    counts = state["n_categories_"]
    fills = check_state_array(state, key, np.float64, counts.shape)
    categorical = np.asarray(state["categorical_"])
    may_be_nan = categorical & (counts == 0)
    if gaps is not None:
        may_be_nan = may_be_nan | gaps
    with np.errstate(invalid="ignore"):
        good = np.where(categorical, (fills >= 0) & (fills < counts) & (fills == np.round(fills)),
                        np.isfinite(fills))
    bad = ~(good | (may_be_nan & np.isnan(fills)))
    if bad.any():
        j = int(np.flatnonzero(bad)[0])
        kind = "a category code" if categorical[j] else "a finite number"
        raise ValueError(f"{key}[{j}] is {float(fills[j])!r}; a fit gives {kind} there")
    return fills


def check_state_native(key: str, load, value):
    """A native blob through its native loader (which checks every record);
    its refusal becomes a ValueError naming the field."""
    try:
        return load(value)
    except (ValueError, TypeError, RuntimeError, OverflowError, MemoryError) as error:
        raise ValueError(f"{key}: {error}") from None
