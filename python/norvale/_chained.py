"""The pieces of the chained-equation loop around the native engine: start
fills, the engine's view of the modelled columns, the caller's per-column
hooks, the stopping rule, the trace and the donor pools kept for transform."""

from __future__ import annotations

import contextlib
import threading

import numpy as np
import pandas as pd
from sklearn.utils.validation import check_is_fitted

from norvale import _engine
from norvale._base import _fill_gaps, _start_fills
from norvale.diagnostics import trace_frame

# The chains of a multiple imputation run in worker threads, where Ctrl-C
# does not arrive: the main thread sets their stop event, and each chain
# checks it between iterations.
_worker = threading.local()


@contextlib.contextmanager
def stoppable(event: threading.Event):
    """Run a chain in this thread that ends when ``event`` is set."""
    _worker.stop = event
    try:
        yield
    finally:
        _worker.stop = None


def check_stop() -> None:
    """Raise KeyboardInterrupt in a chain whose stop event is set."""
    event = getattr(_worker, "stop", None)
    if event is not None and event.is_set():
        raise KeyboardInterrupt


# At most this many donors per column are kept for transform: an evenly
# spaced subset of the matching pool keeps its distribution.
_MAX_STORED_DONORS = 50_000


def _initial_fill(Z: np.ndarray, categorical: np.ndarray, n_categories: np.ndarray,
                  strategy: str = "mean", fill_value=None) -> np.ndarray:
    """The start of numeric columns by ``strategy`` (mean, median, most
    frequent value (the smallest on ties) or ``fill_value``, default 0), and
    the most frequent code of categorical columns (the lowest on ties).
    A numeric column without any observed cell gets 0; a categorical one NaN:
    it has no label to give and stays missing."""
    fill = _start_fills(Z, n_categories, categorical)
    if strategy == "mean":
        return fill
    for j in np.flatnonzero(~np.asarray(categorical, dtype=bool)):
        present = Z[:, j][~np.isnan(Z[:, j])]
        if present.size == 0:
            continue
        if strategy == "constant":
            fill[j] = 0.0 if fill_value is None else float(fill_value)
        elif strategy == "median":
            fill[j] = np.median(present)
        else:  # most_frequent
            values, counts = np.unique(present, return_counts=True)
            fill[j] = values[np.argmax(counts)]
    return fill


def cell_order(predictors: np.ndarray) -> str:
    """The working table's cell order for the engine: "C" (row-major) when
    the columns' models read most of every row, "F" (column-major) when each
    reads a few columns.

    A visit reads its column's missing rows: with (nearly) every column a
    predictor, whole rows, which lie in a few cache lines each row-major; with
    a few predictors of a wide table, a few columns at thousands of rows,
    which lie in one run each column-major (row-major, each cell would be a
    cache line of its own)."""
    n = predictors.shape[0]
    return "C" if n > 1 and predictors.sum() >= n * (n - 1) / 2 else "F"


def working_table(Z: np.ndarray, fill: np.ndarray, order: str) -> np.ndarray:
    """Z with its gaps filled (a NaN fill gives 0), in the cell order given."""
    return _fill_gaps(Z, np.nan_to_num(fill, nan=0.0), order=order)


def _random_start(Z: np.ndarray, missing: np.ndarray, fill: np.ndarray,
                  rng: np.random.RandomState, order: str) -> np.ndarray:
    """Every missing cell drawn from its column's observed values, so that
    the chains of multiple imputations start apart (columns without any
    observed value keep their fill)."""
    working = working_table(Z, fill, order)
    for j in np.flatnonzero(missing.any(axis=0)):
        present = Z[~missing[:, j], j]
        if present.size:
            rows = np.flatnonzero(missing[:, j])
            working[rows, j] = present[rng.randint(present.size, size=rows.size)]
    return working


def _thin_pools(predictions: np.ndarray, values: np.ndarray, offsets: np.ndarray):
    """The matching pools cut to at most _MAX_STORED_DONORS per column."""
    keep = []
    for start, stop in zip(offsets[:-1], offsets[1:]):
        size = stop - start
        if size <= _MAX_STORED_DONORS:
            keep.append(np.arange(start, stop))
        else:
            keep.append(start + np.linspace(0, size - 1, _MAX_STORED_DONORS).round().astype(np.int64))
    index = np.concatenate(keep) if keep else np.empty(0, dtype=np.int64)
    sizes = np.array([k.size for k in keep], dtype=np.int64)
    new_offsets = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int64)
    return predictions[index], values[index], new_offsets


class TracedIterations:
    """The tidy trace of an iterative imputer, from its ``trace_values_``."""

    @property
    def trace_(self) -> pd.DataFrame:
        """Per iteration and column: iteration (1-based), column, mean, sd, change."""
        check_is_fitted(self, "trace_values_")
        return trace_frame(self.trace_values_, getattr(self, "feature_names_in_", None))


def _model_rows(n_categories: np.ndarray) -> int:
    # A numeric column has one model row and one encoded feature, a
    # categorical column one of each per category.
    return int(np.maximum(n_categories, 1).sum())


def run_sweeps(max_iter: int, sweep, record, stop, n_features: int) -> np.ndarray:
    """The loop of both iterative imputers.

    Iteration t sweeps the visit order (``sweep(t)``, which advances the
    caller's progress bar), takes the trace row of the imputed cells
    (``record()``, shape (n_features, 3)) and asks the stopping rule
    (``stop(t)``: True ends the loop after iteration t). A chain whose stop
    event is set ends before its next sweep. Returns the trace rows of the
    iterations run, shape (n_run, n_features, 3).
    """
    rows = []
    for t in range(max_iter):
        check_stop()
        sweep(t)
        rows.append(record())
        if stop(t):
            break
    return np.asarray(rows, dtype=np.float64).reshape(len(rows), n_features, 3)


# Rows of the mask read at a time while the missing rows are listed: the
# index of a block (a few MB) is all that is held beside the lists.
_INDEX_ROWS = 65_536


def _missing_rows_by_column(missing: np.ndarray) -> tuple:
    """The missing rows of each column in turn, ascending (int64), and the
    offsets of each column's run: column j's are rows[offsets[j]:offsets[j + 1]].

    Listed a block of rows at a time into their places: one index of the
    whole mask would hold three times the lists' size."""
    counts = missing.sum(axis=0)
    offsets = np.concatenate([[0], np.cumsum(counts)]).astype(np.int64)
    rows = np.empty(offsets[-1], dtype=np.int64)
    cursor = offsets[:-1].copy()
    for first in range(0, missing.shape[0], _INDEX_ROWS):
        columns, block_rows = np.nonzero(missing[first:first + _INDEX_ROWS].T)  # column by column
        per_column = np.bincount(columns, minlength=missing.shape[1])
        starts = np.cumsum(per_column) - per_column
        rows[cursor[columns] + np.arange(columns.size) - starts[columns]] = block_rows + first
        cursor += per_column
    return rows, offsets


class _Trace:
    """Mean, sd and change of the imputed cells per column, one iteration at a
    time. The engine reads the cells where they lie, column by column (rows
    ``rows[offsets[j]:offsets[j + 1]]`` of column j), and keeps their values
    at the last record in ``previous``.

    An iteration of the engine given ``during_iteration()`` takes the rows of
    the columns it writes in place as it writes them (marked in ``taken``):
    record then reads only the other columns' cells, which lie in rows far
    apart in the table. With ``taken_by_engine`` the row index is let go
    after the first record (as large as the cells' values), and the runs of
    the columns a record still reads are listed again when it needs them."""

    def __init__(self, working: np.ndarray, missing: np.ndarray, categorical: np.ndarray,
                 taken_by_engine: bool = False):
        self.missing = missing
        self.rows, self.offsets = _missing_rows_by_column(missing)
        self.listed = np.ones(working.shape[1], dtype=bool)
        self.n_categories = np.asarray(categorical, dtype=np.int64)  # positive: a label column
        self.previous = np.zeros(self.rows.size)
        self.row = np.empty((working.shape[1], 3))
        self.taken = np.zeros(working.shape[1], dtype=np.uint8)
        # The sums of later records run about each column's start mean,
        # which the iterations keep close to the imputed mean: no
        # cancellation in the sd.
        self.shift = np.zeros(working.shape[1])
        self.shift = np.nan_to_num(self.record(working)[:, 0])
        if taken_by_engine:
            self.rows, self.listed[:] = None, False

    def during_iteration(self) -> tuple:
        """The arrays an engine iteration takes its columns' rows into,
        before the record that follows it."""
        self.taken[:] = 0
        return self.previous, self.offsets, self.shift, self.row, self.taken

    def record(self, working: np.ndarray) -> np.ndarray:
        with_cells = np.diff(self.offsets) > 0
        unread = ~self.taken.astype(bool)
        if (unread & with_cells).any():
            _engine.record_trace(working, self._rows_of(np.flatnonzero(unread & with_cells)), self.offsets,
                                 self.previous, self.shift, self.n_categories, self.row, self.taken)
        else:
            self.row[unread] = np.nan  # columns without imputed cells
        self.taken[:] = 0
        return self.row.copy()

    def _rows_of(self, columns: np.ndarray) -> np.ndarray:
        """The row index with the runs of ``columns`` listed; the runs of
        the other columns are never read (zeros: their pages are not held)."""
        if self.rows is None:
            self.rows = np.zeros(self.previous.size, dtype=np.int64)
        for j in columns[~self.listed[columns]]:
            self.rows[self.offsets[j]:self.offsets[j + 1]] = np.flatnonzero(self.missing[:, j])
            self.listed[j] = True
        return self.rows


def _checked_columns(columns, n: int) -> np.ndarray:
    """Ascending distinct column indices below n, or a ValueError."""
    columns = np.asarray(columns)
    if not (columns.ndim == 1 and columns.dtype.kind == "i" and np.all((columns >= 0) & (columns < n))
            and np.all(np.diff(columns) > 0)):
        raise ValueError("malformed fitted state: modelled_ is not a list of columns")
    return columns.astype(np.int64)


class _Convergence:
    """scikit-learn's stopping rule: the infinity norm of an iteration's
    change (the largest sum of a row's absolute changes) below ``tol`` times
    the largest observed magnitude."""

    def __init__(self, tol: float | None, Z: np.ndarray, missing: np.ndarray, start: np.ndarray):
        self.tol = tol
        self.converged = False
        if tol is not None:
            observed = np.abs(Z[~missing])
            self.limit = tol * (observed.max() if observed.size else 0.0)
            self.previous = start.copy()

    def reached(self, working: np.ndarray) -> bool:
        if self.tol is None:
            return False
        change = np.max(np.abs(working - self.previous).sum(axis=1), initial=0.0)
        self.previous = working.copy()
        self.converged = bool(change < self.limit)
        return self.converged


class _Hooks:
    """What runs between the engine's visits: ``models``, the columns fitted
    in Python (a scikit-learn estimator, a forest) at their place in the visit
    order; ``post`` on a column's imputed cells after its visit; ``passive``
    formulas recomputed after every visit. Without any, an iteration is one
    engine call."""

    def __init__(self, post: dict, passive: dict, missing: np.ndarray, labels: list,
                 models: dict | None = None, predictors: np.ndarray | None = None,
                 bounds: tuple | None = None):
        self.post, self.passive, self.missing, self.labels = post, passive, missing, labels
        self.models = models or {}
        self.predictors, self.bounds = predictors, bounds

    @property
    def idle(self) -> bool:
        """Nothing runs between the visits: an iteration is one engine call."""
        return not (self.post or self.passive or self.models)

    def sweep(self, engine: "_EngineTable", plan: tuple, run, stored: dict | None = None,
              replay: bool = False, iteration: int = 0) -> None:
        """One iteration. The Python columns' models of the iteration go into
        ``stored`` (column → fitted model), or come from it in a replay."""
        if self.idle:
            if plan[0].size:  # the engine reads an empty visit sequence as every column
                run(plan)
            return
        visit, *rest = plan
        for position in visit:
            column = int(engine.modelled[position])
            if column in self.models:
                self._python_step(engine, column, stored, replay, iteration)
            else:
                run((np.array([position], dtype=np.int64), *rest))
            working = engine.write_back()
            if column in self.post:
                rows = self.missing[:, column]
                values = np.asarray(self.post[column](working[rows, column].copy()), dtype=np.float64)
                if values.shape != (int(rows.sum()),) or not np.isfinite(values).all():
                    raise ValueError(f"post[{self.labels[column]!r}] must return one finite number per "
                                     "imputed cell")
                working[rows, column] = values
                engine.refresh()
            self.apply_passive(engine)

    def _python_step(self, engine: "_EngineTable", column: int, stored: dict, replay: bool,
                     iteration: int) -> None:
        rows = self.missing[:, column]
        if replay and not rows.any():
            return
        working = engine.write_back()
        inputs = np.flatnonzero(self.predictors[column])
        step = self.models[column]
        if replay:
            values = step.predict(stored[column], working, column, inputs, rows)
        else:
            # Fitted for complete columns too: later tables may have gaps there.
            values, stored[column] = step.fit_predict(working, column, inputs, rows, iteration)
        if rows.any():
            values = np.clip(np.asarray(values, dtype=np.float64), self.bounds[0][column],
                             self.bounds[1][column])
            if values.shape != (int(rows.sum()),) or not np.isfinite(values).all():
                raise ValueError(f"the model of column {self.labels[column]!r} did not give one finite "
                                 "value per missing cell")
            working[rows, column] = values
            engine.refresh()

    def apply_passive(self, engine: "_EngineTable") -> None:
        """Recomputes the passive columns' missing cells in the full table."""
        if not self.passive:
            return
        working = engine.write_back()
        for column, formula in self.passive.items():
            frame = pd.DataFrame(working, columns=self.labels, copy=False)
            values = np.asarray(formula(frame), dtype=np.float64).reshape(-1)
            rows = self.missing[:, column]
            if values.shape != (working.shape[0],) or not np.isfinite(values[rows]).all():
                raise ValueError(f"passive[{self.labels[column]!r}] must give one finite number per "
                                 "row where the column is missing")
            working[rows, column] = values[rows]
        engine.refresh()


class _EngineTable:
    """The modelled columns of a working table, as the engine takes them: a
    contiguous copy, and every per-column plan restricted to it."""

    def __init__(self, working: np.ndarray, missing: np.ndarray, modelled: np.ndarray):
        self.full = working
        self.modelled = modelled
        # With every column modelled (the usual case) the engine works on the
        # table itself: copying the columns back after each call cost as much
        # as the engine's own iteration. The mask takes the table's cell order.
        order = "F" if working.flags.f_contiguous and not working.flags.c_contiguous else "C"
        self.whole = (np.array_equal(modelled, np.arange(working.shape[1]))
                      and working.flags[f"{order}_CONTIGUOUS"] and working.dtype == np.float64)
        self.table = working if self.whole else np.asarray(working[:, modelled], order=order)
        self.missing = (missing if self.whole and missing.flags[f"{order}_CONTIGUOUS"]
                        else np.asarray(missing[:, modelled], order=order))
        # The engine's cross-products of the table, kept from one fit
        # iteration to the next: summing them afresh costs several
        # iterations' worth of updates.
        self.products = _engine.MiceProducts()

    def columns(self, values: np.ndarray) -> np.ndarray:
        return np.ascontiguousarray(values[self.modelled])

    def plan(self, visit, lower, upper, predictors) -> tuple:
        position = np.full(self.full.shape[1], -1, dtype=np.int64)
        position[self.modelled] = np.arange(self.modelled.size)
        visit = position[np.asarray(visit, dtype=np.int64)]
        return (np.ascontiguousarray(visit[visit >= 0]), self.columns(lower), self.columns(upper),
                np.ascontiguousarray(predictors[np.ix_(self.modelled, self.modelled)]).ravel())

    def write_back(self) -> np.ndarray:
        if not self.whole:
            self.full[:, self.modelled] = self.table
        return self.full

    def refresh(self) -> None:
        """Takes changes made to the full table (the kept products no longer
        describe it)."""
        self.products.reset()
        if not self.whole:
            self.table[:] = self.full[:, self.modelled]


def _empty_pools(matching: np.ndarray, missing: np.ndarray):
    """Room for the observed rows of every column that ``matching`` marks
    (the predictive-mean-matching ones)."""
    sizes = np.where(matching, (~missing).sum(axis=0), 0)
    offsets = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int64)
    return np.zeros(offsets[-1]), np.zeros(offsets[-1]), offsets
