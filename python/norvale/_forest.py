"""Random-forest imputation in the manner of missForest, on native forests."""

from __future__ import annotations

import math
import numbers

import numpy as np
from sklearn.utils import check_random_state
from sklearn.utils._param_validation import Interval, StrOptions

from norvale import _engine
from norvale._base import _BaseImputer, check_state_array, check_state_indices, check_state_native
from norvale._chained import TracedIterations, _Trace, run_sweeps
from norvale._progress import progress

# missForest's forests leave nodes of at most this many rows unsplit.
_NODESIZE_REGRESSION, _NODESIZE_CLASSIFICATION = 5, 1
# max_samples="auto": about this many bootstrap draws per tree at most.
_AUTO_DRAWS = 12_500


class MissForestImputer(TracedIterations, _BaseImputer):
    """Fill each column with a random forest grown on the other columns.

    Starts from the column means (most frequent labels for categorical
    columns), then visits the columns with missing cells, fewest missing first:
    each column's forest is grown on its observed rows and predicts its missing
    rows, and the table is updated column by column. Iterations stop after
    ``max_iter`` or as soon as the change between two successive imputations
    grows (numeric columns: sum of squared differences over the sum of squares,
    categorical ones: share of changed cells); the imputation before that is
    returned. Numeric columns get regression trees (variance reduction),
    categorical ones classification trees (Gini). Unlike missForest, the fitted
    forests also fill new tables in :meth:`transform`.

    Results depend on ``random_state`` only, never on the number of threads.
    Numbers beyond 1e150 in magnitude are refused (ValueError): split scores
    add squares of values, which must stay finite.

    Parameters
    ----------
    n_estimators : int, default=100
        Trees per forest.
    max_iter : int, default=10
        Most iterations over the columns at fit, and most sweeps at transform.
    max_features : "auto", "sqrt", int, float or None, default="auto"
        Candidate columns per split. "auto" takes the larger of
        ``floor(sqrt(n_features))`` (missForest's choice) and a third of the
        other columns (the usual share of regression forests): on tables of
        many correlated columns, such as breast cancer, the square root alone
        leaves the forest about 6 % behind scikit-learn's forests, which try
        every column, while the third keeps it within 2 % at well under half the
        cost of trying them all. "sqrt" is ``floor(sqrt(n_features))`` alone;
        otherwise a count, a share of the other columns, or all of them (None).
    max_depth : int or None, default=None
        Deepest split level; None grows until the leaves are pure or small.
    min_samples_leaf : int or None, default=None
        Fewest bootstrap rows per leaf (and a node needs twice as many to be
        split). None grows missForest's trees: nodes of at most 5 rows
        (numeric columns) or 1 row (categorical columns) are not split, and a
        split may leave a single row on a side.
    max_bins : int, default=256
        Split candidates per column: a column with more distinct values is cut
        into this many bins of about equal row counts. On the bundled tables
        256 and 1024 bins give the same accuracy; 256 is faster on large ones.
    max_samples : "auto", float or None, default="auto"
        Bootstrap draws per tree as a share of the column's observed rows
        (missForest's ``sampsize``); None draws as many as there are rows.
        A smaller share grows smaller trees faster, at some cost in accuracy.
        "auto" draws as many as there are rows on tables of up to 12,500 rows
        and the share that leaves about 12,500 draws on larger ones: on a
        100,000-row table of 20 correlated columns it fits in about a minute
        on two cores, with a masked-cell NRMSE of 0.322 (0.319 drawing all
        rows, in almost five times as long and four times the memory).
    random_state : int, RandomState instance or None, default=None
        Seeds the bootstrap samples and the candidate columns.
    categorical_features : array-like of int, str or bool, default=None
        Number-coded columns to treat as categorical.
    add_indicator : bool, default=False
        Append a bool column per feature that had missing cells at fit.
    verbose : int, default=0
        1 or more shows a progress bar over the column fits.

    Attributes
    ----------
    oob_error_ : ndarray of shape (n_features,)
        Out-of-bag error of each column's forest for the returned imputation:
        RMSE over the standard deviation (NRMSE) for numeric columns, the share
        of misclassified rows for categorical ones; NaN without a forest.
        A column observed in more than 12,500 rows is scored on 12,500 of
        them picked at random (the estimate moves by about 1 %; scoring all
        took as long as growing the trees).
    n_iter_ : int
        Iterations whose imputation was returned (1 for a table without
        missing cells).
    trace_values_ : ndarray of shape (n_iterations, n_features, 3)
        Per iteration run and column: mean and standard deviation of the
        imputed cells and their change from the previous iteration (NaN mean
        and sd for categorical columns, whose change is the share of changed
        labels; all NaN for columns without missing cells).
    forests_ : bytes
        The fitted forests in the compact binary form that pickles hold
        (encoded on access; the estimator keeps them decoded for transform).
    categorical_, categories_, n_categories_ : see :class:`KNNImputer`.
    """

    _parameter_constraints = {
        **_BaseImputer._parameter_constraints,
        "n_estimators": [Interval(numbers.Integral, 1, None, closed="left")],
        "max_iter": [Interval(numbers.Integral, 1, None, closed="left")],
        "max_features": [StrOptions({"auto", "sqrt"}), Interval(numbers.Integral, 1, None, closed="left"),
                         Interval(numbers.Real, 0, 1, closed="right"), None],
        "max_depth": [Interval(numbers.Integral, 1, None, closed="left"), None],
        "min_samples_leaf": [Interval(numbers.Integral, 1, None, closed="left"), None],
        "max_bins": [Interval(numbers.Integral, 2, 65535, closed="both")],
        "max_samples": [StrOptions({"auto"}), Interval(numbers.Real, 0, 1, closed="right"), None],
        "random_state": ["random_state"],
        "verbose": ["verbose"],
    }

    # Split scores add squares of values: beyond this a sum could overflow.
    _largest_magnitude = 1e150
    # A fit that would grow more trees than this (a table of tens of
    # thousands of columns) is refused at once rather than run for hours.
    _MAX_TREES = 1_000_000

    def __init__(self, *, n_estimators=100, max_iter=10, max_features="auto", max_depth=None,
                 min_samples_leaf=None, max_bins=256, max_samples="auto", random_state=None,
                 categorical_features=None, add_indicator=False, verbose=0):
        self.n_estimators = n_estimators
        self.max_iter = max_iter
        self.max_features = max_features
        self.max_depth = max_depth
        self.min_samples_leaf = min_samples_leaf
        self.max_bins = max_bins
        self.max_samples = max_samples
        self.random_state = random_state
        self.categorical_features = categorical_features
        self.add_indicator = add_indicator
        self.verbose = verbose

    # ---- fit ---------------------------------------------------------------

    def _candidates(self, n_features: int) -> int:
        """Candidate columns per split; 0 lets the engine take floor(sqrt(p))."""
        others = max(n_features - 1, 1)
        if self.max_features == "sqrt":
            return 0
        if self.max_features == "auto":
            return min(max(math.isqrt(n_features), others // 3, 1), others)
        if self.max_features is None:
            return others
        if isinstance(self.max_features, numbers.Integral):
            return min(int(self.max_features), others)
        return max(1, int(self.max_features * others))

    def _sample_share(self, n_rows: int) -> float:
        """Bootstrap draws per tree as a share of a column's observed rows."""
        if self.max_samples is None:
            return 1.0
        if self.max_samples == "auto":
            # Past about ten thousand draws a tree's leaves are already far
            # finer than the signal: more draws cost time in proportion and
            # buy little accuracy.
            return min(1.0, _AUTO_DRAWS / n_rows)
        return float(self.max_samples)

    def _engine_input(self, Z: np.ndarray) -> np.ndarray:
        # A column with no observed cell has nothing to learn from: it is
        # filled with 0 (its label stays missing) and kept out of the loop.
        out = np.ascontiguousarray(Z, dtype=np.float64).copy()
        out[:, self.empty_columns_] = 0.0
        return out

    def _start(self, Z: np.ndarray):
        self.empty_columns_ = np.flatnonzero(np.isnan(Z).all(axis=0)).astype(np.int64)
        leaf = self.min_samples_leaf
        seed = int(check_random_state(self.random_state).randint(np.iinfo(np.int32).max))
        return _engine.ForestImputation(
            self._engine_input(Z), [int(k) for k in self.n_categories_],
            n_estimators=self.n_estimators, max_features=self._candidates(Z.shape[1]),
            max_depth=self.max_depth or 0,
            min_samples_leaf_regression=leaf or 1, min_samples_leaf_classification=leaf or 1,
            min_samples_split_regression=2 * leaf if leaf else _NODESIZE_REGRESSION + 1,
            min_samples_split_classification=2 * leaf if leaf else _NODESIZE_CLASSIFICATION + 1,
            max_bins=self.max_bins, random_state=seed,
            max_samples=self._sample_share(Z.shape[0]))

    def _check_cost(self, Z: np.ndarray) -> None:
        """Refuse, before any tree grows, what a forest cannot learn or cannot
        finish: an identifier-like label column (a class per row or two, each
        class a slot in every node's counts), or too many trees."""
        for j in np.flatnonzero(self.n_categories_ > 50):
            observed = int(np.sum(~np.isnan(Z[:, j])))
            if 2 * int(self.n_categories_[j]) >= observed:
                raise ValueError(f"MissForestImputer: column {self._column_label(j)!r} looks like an "
                                 f"identifier ({int(self.n_categories_[j])} labels in {observed} rows); "
                                 "a forest cannot predict it: leave the column out")
        gaps = int(np.isnan(Z).any(axis=0).sum())
        trees = self.n_estimators * (self.max_iter * gaps + Z.shape[1] - gaps)
        if trees > self._MAX_TREES:
            raise ValueError(f"MissForestImputer would grow {trees:,} trees ({Z.shape[1]:,} columns, "
                             f"{self.n_estimators} trees per column and iteration), more than the "
                             f"limit of {self._MAX_TREES:,}: impute fewer columns at a time or lower "
                             "n_estimators or max_iter")

    def _fit_transform_codes(self, Z: np.ndarray) -> np.ndarray:
        self._check_cost(Z)
        engine = self._start(Z)
        order = engine.visiting_order()
        missing = np.isnan(self._engine_input(Z))
        trace = _Trace(engine.table(), missing, self.categorical_)
        errors, oob = np.full(Z.shape[1], np.nan), np.full(Z.shape[1], np.nan)
        before = [engine.table()]
        # A table without gaps is complete after the start: one iteration.
        self.n_iter_ = 0 if order else 1

        def sweep(t: int) -> None:
            before[0] = engine.table()
            for j in order:
                _, errors[j] = engine.fit_column(j, t + 1)
                bar.update()

        def stop(t: int) -> bool:
            # missForest's rule: sweep while the change between successive
            # imputations falls; the sweep that made it grow is undone.
            if not engine.keep_sweep(before[0]):
                return True
            oob[:], self.n_iter_ = errors, t + 1
            return False

        with progress(self.max_iter * len(order), "MissForest columns", self.verbose,
                      unit="column") as bar:
            self.trace_values_ = run_sweeps(self.max_iter if order else 0, sweep,
                                            lambda: trace.record(engine.table()), stop, Z.shape[1])
        # Columns complete at fit need forests too, for new tables with gaps.
        for j in np.flatnonzero(~missing.any(axis=0)):
            if j not in self.empty_columns_:
                _, oob[j] = engine.fit_column(int(j), self.max_iter + 1)
        self.oob_error_ = oob
        self._forests = engine.release_model()
        return self._finish(engine.table())

    def _fit_codes(self, Z: np.ndarray) -> None:
        self._fit_transform_codes(Z)

    def _batch_dependence(self) -> str:
        return "stops its sweeps on a change measured over all the rows it fills"

    def _finish(self, filled: np.ndarray) -> np.ndarray:
        # Columns without any observed value at fit: numbers 0, labels missing.
        for j in self.empty_columns_:
            filled[:, j] = np.nan if self.categorical_[j] and self.n_categories_[j] == 0 else 0.0
        return filled

    # ---- transform -----------------------------------------------------------

    def _transform_codes(self, Z: np.ndarray) -> np.ndarray:
        if not np.isnan(Z).any():
            return Z
        filled = self._forests.impute(self._engine_input(Z), self.max_iter)
        filled = np.where(np.isnan(Z), filled, Z)
        return self._finish(filled)

    # ---- results and state -----------------------------------------------------

    # The forests live decoded (decoding hundreds of megabytes took as long as
    # a small transform); pickles hold their bytes, checked node by node on
    # loading.

    @property
    def forests_(self) -> bytes:
        try:
            forests = self.__dict__["_forests"]
        except KeyError:
            raise AttributeError("'MissForestImputer' object has no attribute 'forests_'") from None
        return forests.state()

    def __getstate__(self):
        state = dict(super().__getstate__())
        forests = state.pop("_forests", None)
        if forests is not None:
            state["forests_"] = forests.state()
        return state

    def _restore(self, state) -> None:
        forests = None
        if isinstance(state, dict) and ("forests_" in state or "_forests" in state):
            encoded = state.get("forests_")
            if not isinstance(encoded, bytes):
                raise ValueError("malformed fitted state: forests_ must be bytes")
            forests = check_state_native("forests_", _engine.ForestModel, encoded)
            state = {key: value for key, value in state.items()
                     if key not in ("forests_", "_forests")}
        super()._restore(state)
        if forests is not None:
            self._forests = forests

    def _check_state(self, state: dict) -> None:
        if "oob_error_" not in state:
            return
        n = state["n_categories_"].size
        check_state_indices(state, "empty_columns_", n)
        check_state_array(state, "oob_error_", np.float64, (n,), "finite or NaN")
        check_state_array(state, "trace_values_", np.float64, (None, n, 3), "finite or NaN")
