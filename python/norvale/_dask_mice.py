"""MICEImputer(method="norm") fitted on every row of a Dask collection.

A ``norm`` column's model is a Bayesian linear regression whose draw needs
only the products XᵀX and Xᵀy over the column's observed rows, and products
add up over partitions. So the chained loop runs over the partitions without
ever holding the table: each visit of a column is one pass that adds up the
products of every partition, with the current fills of its missing cells put
in, and the column's parameters are then drawn from the sums, from the random
streams the in-memory engine draws from (keyed by seed, iteration and
column). The same pass first writes the previous visit's draws into the
partition's missing cells of that column (the value stream's k-th normal
goes to the column's k-th missing row of the whole table), so a fit of
``max_iter`` iterations over q incomplete columns costs about
``max_iter · q`` passes.

Memory: the partitions of a batch (``_BATCH`` computed together, their
results taken in before the next batch), plus one float64 per missing cell
of the table (its current fill; 10 % missing cells of a 5 x 10^6 x 20 table
are 80 MB beside the 800 MB table) and, during the start, one int32 pair per
missing cell (which observed value each starts from, and where it goes).
The fills stay in the client; each task is handed its partition's share.

Every decision the in-memory fit takes from the whole table is taken here
from streamed statistics: the start means, the constant columns (each
column's smallest and largest value), the collinear pairs (the mean-filled
correlations and the pairwise-complete ones, from the products over the rows
where both columns are observed), the visit order (missing counts) and the
random start (which observed value each missing cell starts from, drawn by
the counts and then looked up partition by partition). The model equals the
in-memory fit's on the computed table to rounding; a pair whose correlation
lies within rounding of the collinearity threshold could be decided the
other way.

Settings whose decisions need the whole table at once (``post`` and
``passive`` formulas, ``n_nearest_features``, a table over 100 columns without
``predictors``), other methods, categorical columns and columns without any
observed value are not streamed: the sampled fit is taken, and its warning
says why.
"""

from __future__ import annotations

import numpy as np
import pandas as pd
from sklearn.utils import check_random_state

from norvale import _dask, _engine
from norvale._chained import _empty_pools, _thin_pools, check_stop
from norvale._mice import (
    _COLLINEAR,
    _MAX_COLUMNS,
    _MODEL_FORMAT,
    _SEED_BOUND,
    _WIDE_TABLE,
    MICEImputer,
    _ModelLayout,
    _observed_labels,
    _share_last_models,
)
from norvale._progress import progress

dask = _dask.dask

# Partitions computed together: enough to keep every worker busy, few
# enough that their results (a partition's share of the start values or of
# the new fills) are taken in before the next batch is made.
_BATCH = 16


class _NotStreamed(Exception):
    """Why a fit cannot take every row exactly; the sampled fit follows."""


def fits(estimator) -> bool:
    """Whether ``estimator`` is one this module may fit (its settings are
    checked by :func:`fit`)."""
    return getattr(estimator, "_fits_partitions", False)


def fit(estimator, X) -> str | None:
    """Fit ``estimator`` on every row of X and return None; or leave it
    unfitted and return why not: "" when X has no more than
    ``_dask.FIT_SAMPLE_ROWS`` rows (the whole table fits in memory), else
    the setting or the trait of the table that cannot be streamed exactly."""
    blocks = _dask._delayed_blocks(_dask._row_blocks(X))
    try:
        _check_settings(estimator)
        fitted = estimator._atomically(lambda: _StreamedFit(estimator, blocks).run())
    except _NotStreamed as reason:
        return (f"{type(estimator).__name__} fits every row only with method='norm' on numeric "
                f"columns, not with {reason}")
    return None if fitted else ""


def _check_settings(estimator) -> None:
    if estimator._requested() != "norm":
        raise _NotStreamed(f"method={estimator._requested()!r}")
    for name in ("post", "passive"):
        if getattr(estimator, name):
            raise _NotStreamed(f"{name} formulas (they read the whole table)")
    if estimator.n_nearest_features is not None:
        raise _NotStreamed("n_nearest_features (drawn from the whole table's correlations)")


class _Statistics:
    """Per partition: rows, observed and missing cells per column; over the
    table: each column's sum, smallest and largest observed value."""

    def __init__(self, parts: list):
        self.rows = np.array([p[0] for p in parts], dtype=np.int64)
        self.observed = np.array([p[1] for p in parts], dtype=np.int64).reshape(len(parts), -1)
        self.missing = self.rows[:, None] - self.observed
        columns = self.observed.shape[1]
        self.sums = np.sum([p[2] for p in parts], axis=0) if parts else np.zeros(columns)
        self.smallest = np.min([p[3] for p in parts], axis=0, initial=np.inf)
        self.largest = np.max([p[4] for p in parts], axis=0, initial=-np.inf)
        self.total = int(self.rows.sum())
        self.observed_total = self.observed.sum(axis=0)
        self.missing_total = self.missing.sum(axis=0)
        # Where each partition's missing (observed) cells of a column start
        # among the whole column's, in row order.
        self.missing_first = np.cumsum(self.missing, axis=0) - self.missing
        self.observed_first = np.cumsum(self.observed, axis=0) - self.observed

    def means(self) -> np.ndarray:
        return self.sums / np.maximum(self.observed_total, 1)


class _MissingCounts:
    """What ``MICEImputer._visit_order`` reads of the missing mask: its width
    and its column sums."""

    def __init__(self, counts: np.ndarray):
        self.counts = counts
        self.shape = (0, counts.size)

    def sum(self, axis):
        return self.counts


class _Trace:
    """Mean, sd and change of each column's fills, as ``_chained._Trace``
    records them from the working table."""

    def __init__(self, fills: list):
        self.previous = [values.copy() for values in fills]

    def record(self, fills: list) -> np.ndarray:
        row = np.full((len(fills), 3), np.nan)
        for j, values in enumerate(fills):
            if values.size:
                row[j] = (values.mean(), values.std(),
                          np.sqrt(np.mean((values - self.previous[j]) ** 2)))
                self.previous[j] = values.copy()
        return row


class _Pending:
    """A visit's draws, written into the missing cells of its column by the
    next pass: the weights over the table's columns (the intercept first,
    and as taken on the columns less their centres), σ* and the noise of
    every missing cell of the column in row order."""

    def __init__(self, column: int, weights: np.ndarray, centres: np.ndarray, sigma: float,
                 noise: np.ndarray, closes_iteration: bool):
        self.column, self.weights, self.sigma, self.noise = column, weights, sigma, noise
        self.shifted_intercept = weights[0] + centres @ weights[1:]
        self.closes_iteration = closes_iteration


class _StreamedFit:
    def __init__(self, estimator: MICEImputer, blocks: list):
        self.estimator = estimator
        self.blocks = blocks

    # ---- passes --------------------------------------------------------------

    def _pass(self, task, arguments=None):
        """task(Z, *arguments[k]) on the table of codes Z of every partition k
        (empty ones too, so that the k-th result is partition k's), in
        parallel; yields the results in partition order, a batch of
        ``_BATCH`` partitions at a time, so that the caller takes them in
        before the next batch is made. Each task is handed only its own
        partition's share of the fills: with a cluster, that is all that
        travels."""
        width = self.estimator.n_features_in_
        validate = self.estimator._validate_transform

        def on_block(block, *args):
            # The checks refuse a table without rows; an empty partition
            # (after a filter, say) adds nothing.
            return task(validate(block)[1] if len(block) else np.empty((0, width)), *args)

        arguments = arguments or [()] * len(self.blocks)
        for first in range(0, len(self.blocks), _BATCH):
            check_stop()
            yield from dask.compute(*[dask.delayed(on_block, pure=False)(block, *args)
                                      for block, args in zip(self.blocks[first:first + _BATCH],
                                                             arguments[first:first + _BATCH])])

    def _fills_of(self, k: int) -> list:
        """The current fills of partition k's missing cells, per column."""
        firsts, counts = self.stats.missing_first[k], self.stats.missing[k]
        return [values[first:first + count] for values, first, count in zip(self.fills, firsts, counts)]

    # ---- the fit ---------------------------------------------------------------

    def run(self) -> bool:
        est = self.estimator
        head = next((part for part in (dask.compute(block)[0] for block in self.blocks) if len(part)),
                    None)
        if head is None:
            return False  # no rows: the in-memory fit says so
        _check_kinds(head)
        est._validate_fit(head)
        if est.categorical_.any():
            raise _NotStreamed("categorical columns")
        self.stats = stats = _Statistics(list(self._pass(_column_statistics)))
        if stats.total <= _dask.FIT_SAMPLE_ROWS:
            return False  # the whole table is fitted in memory
        n = est.n_features_in_
        if n > _MAX_COLUMNS or (n > _WIDE_TABLE and est.predictors is None):
            raise _NotStreamed(f"{n} columns and no predictors (drawn from the whole table's correlations)")
        if (stats.observed_total == 0).any():
            column = est._column_label(int(np.argmax(stats.observed_total == 0)))
            raise _NotStreamed(f"a column without any observed value ({column!r})")
        est.indicator_features_ = (np.flatnonzero(stats.missing_total > 0).astype(np.int64)
                                   if est.add_indicator else np.empty(0, dtype=np.int64))
        est.empty_features_ = np.empty(0, dtype=np.int64)
        self._fit(est, stats)
        return True

    def _fit(self, est: MICEImputer, stats: _Statistics) -> None:
        """The decisions of ``MICEImputer._fit_transform_codes`` in its order
        (the random state is drawn from in the same order), then its loop."""
        n = est.n_features_in_
        methods = est._method_codes()
        max_iter = est._iterations(None)
        fill = self.centres = stats.means()
        random_state = check_random_state(est.random_state)
        seed = int(random_state.randint(_SEED_BOUND, dtype=np.int64))
        pairs = self._pair_statistics(self._start_draws(seed))
        predictors, events = self._predictor_mask(pairs)
        est._warn_events(events)
        visit = est._visit_order(_MissingCounts(stats.missing_total), random_state)
        bounds = est._bounds()
        coefficients, sigmas, traces = self._iterate(max_iter, visit, predictors, bounds, seed)
        self._store(est, methods, np.arange(n, dtype=np.int64), predictors, visit, bounds, events,
                    fill, coefficients, sigmas, seed, traces)

    def _iterate(self, max_iter: int, visit: np.ndarray, predictors: np.ndarray, bounds: tuple,
                 seed: int) -> tuple:
        """The chained loop: each visit of an incomplete column is one pass
        (which also writes the previous visit's draws); the columns without
        gaps are drawn once, after the last iteration, as in memory. The
        models, σ* and the trace of every iteration."""
        missing = self.stats.missing_total
        n = missing.size
        complete = missing[visit] == 0
        coefficients, sigmas = np.zeros((max_iter, n, n + 1)), np.zeros((max_iter, n))
        trace = _Trace(self.fills)
        traces, pending = [], None
        with progress(max_iter, "MICE iterations", self.estimator.verbose) as bar:
            for t in range(max_iter):
                incomplete = visit[~complete]
                for position, c in enumerate(incomplete.tolist()):
                    products = self._visit_pass(pending, c, bounds, traces, trace)
                    sigmas[t, c], coefficients[t, c] = self._draw(products, c, predictors, seed, t)
                    noise = np.empty(missing[c])
                    _engine.mice_value_normals(seed, t, c, noise)
                    pending = _Pending(c, coefficients[t, c], self.centres, sigmas[t, c], noise,
                                       closes_iteration=position == incomplete.size - 1)
                if incomplete.size == 0:
                    traces.append(trace.record(self.fills))
                bar.update()
        last = max_iter - 1
        if pending is not None or (max_iter and complete.any()):
            products = self._visit_pass(pending, None, bounds, traces, trace)
            for c in visit[complete].tolist() if max_iter else ():
                sigmas[last, c], coefficients[last, c] = self._draw(products, c, predictors, seed, last)
            if max_iter and complete.any():
                _share_last_models(visit[complete], np.zeros(n, np.int64), coefficients, sigmas,
                                   [{} for _ in range(max_iter)], np.arange(n))
        return coefficients, sigmas, np.asarray(traces).reshape(max_iter, n, 3)

    def _store(self, est, methods, modelled, predictors, visit, bounds, events, fill,
               coefficients, sigmas, seed, traces) -> None:
        """The fitted state, as the in-memory fit leaves it."""
        n, n_iter = est.n_features_in_, coefficients.shape[0]
        counts = np.zeros(n, dtype=np.int64)
        layout = _ModelLayout(counts, predictors, _observed_labels(coefficients, counts))
        est._converged = False
        est.column_models_ = [{} for _ in range(n_iter)]
        est.methods_ = methods
        est.modelled_ = modelled
        est.predictors_ = predictors
        est.visit_sequence_ = visit
        est.min_value_, est.max_value_ = bounds
        est._events = events
        est.initial_fill_ = fill
        est.model_format_ = _MODEL_FORMAT
        est.observed_labels_ = layout.observed_labels
        est.column_coefficients_, est.class_coefficients_ = layout.pack(coefficients)
        est.sigmas_ = sigmas
        (est.match_predictions_, est.match_values_,
         est.match_offsets_) = _thin_pools(*_empty_pools(np.zeros(n, bool), np.zeros((0, n), bool)))
        est.seed_ = seed
        est.n_iter_ = n_iter
        est.trace_values_ = traces

    # ---- the start ---------------------------------------------------------

    def _start_draws(self, seed: int) -> list:
        """Per column with gaps, which observed value (by its place among the
        column's observed values in row order) each missing cell starts from,
        drawn as the in-memory random start draws them; sorted, with the
        missing cells they go to."""
        rng = np.random.RandomState(seed % 2**32)
        stats, draws = self.stats, []
        index = np.int32 if stats.total < 2**31 else np.int64
        for j in range(stats.missing_total.size):
            draws.append(None)
            if stats.missing_total[j]:
                picked = rng.randint(stats.observed_total[j], size=stats.missing_total[j])
                order = np.argsort(picked, kind="stable").astype(index)
                draws[j] = (picked[order].astype(index), order)
        return draws

    def _pair_statistics(self, start_draws: list) -> dict:
        """One pass: the random start of every missing cell, and the sums over
        the rows where both of two columns are observed (shifted by the
        means) that the collinearity check reads."""
        stats = self.stats
        self.fills = [np.empty(m) for m in stats.missing_total]
        centres = self.centres

        def block_pairs(Z, picks):
            observed = ~np.isnan(Z)
            shifted = np.where(observed, Z - centres, 0.0)
            starts = {j: Z[observed[:, j], j][at] for j, at in picks.items()}
            counts = observed.T.astype(np.float64) @ observed
            return (counts, shifted.T @ observed, (shifted ** 2).T @ observed, shifted.T @ shifted,
                    starts)

        # Which of partition k's observed values start missing cells: the
        # draws that fall among its observed cells of each column.
        spans, picks = [], []
        for k in range(len(self.blocks)):
            spans.append({})
            for j, draw in enumerate(start_draws):
                if draw is not None:
                    first = stats.observed_first[k, j]
                    spans[k][j] = np.searchsorted(draw[0], [first, first + stats.observed[k, j]])
            picks.append(({j: start_draws[j][0][lo:hi] - stats.observed_first[k, j]
                           for j, (lo, hi) in spans[k].items()},))
        names = ("counts", "sums", "squares", "products")
        sums = dict.fromkeys(names, 0.0)
        for span, (*products, starts) in zip(spans, self._pass(block_pairs, picks)):
            for j, (lo, hi) in span.items():
                self.fills[j][start_draws[j][1][lo:hi]] = starts[j]
            for name, part in zip(names, products):
                sums[name] = sums[name] + part
        return sums

    # ---- what each column's model sees -------------------------------------

    def _predictor_mask(self, pairs: dict) -> tuple:
        """The predictor mask and the exclusions, as
        ``MICEImputer._predictor_mask`` decides them from the whole table."""
        stats = self.stats
        return self.estimator._mask_from(
            stats.observed_total, stats.smallest == stats.largest,
            lambda usable: _collinear_pairs(pairs, usable, stats))

    def _visit_pass(self, pending: _Pending | None, target: int | None, bounds: tuple,
                    traces: list, trace: _Trace) -> np.ndarray:
        """One pass: writes the pending visit's draws into its column's
        missing cells, then adds up the shifted products of [1, table] over
        the rows where ``target`` is observed (every row for None)."""
        stats, centres = self.stats, self.centres
        lower, upper = bounds
        # The tasks take what they read, not the pending noise of every row.
        c = None if pending is None else pending.column
        if pending is not None:
            weights, intercept, sigma = pending.weights[1:], pending.shifted_intercept, pending.sigma

        def block_products(Z, fills, noise):
            design, missing = _filled_design(Z, fills, centres)
            new = None
            if c is not None:
                rows = missing[:, c]
                new = design[rows, 1:] @ weights + intercept
                new = np.clip(new + sigma * noise, lower[c], upper[c])
                design[rows, 1 + c] = new - centres[c]
            products = design.T @ design
            if target is not None:
                # Less the products of the missing rows, the fewer: the
                # centred columns keep the difference from cancelling.
                left_out = design[missing[:, target]]
                products -= left_out.T @ left_out
            return products, new

        arguments = []
        for k in range(len(self.blocks)):
            first, count = stats.missing_first[k, c or 0], stats.missing[k, c or 0]
            arguments.append((self._fills_of(k),
                              None if pending is None else pending.noise[first:first + count]))
        products, written = 0.0, [np.empty(0)]
        for part, new in self._pass(block_products, arguments):
            products = products + part
            written.append(new)
        if pending is not None:
            self.fills[c] = np.concatenate(written)
            if pending.closes_iteration:
                traces.append(trace.record(self.fills))
        return products

    def _draw(self, products: np.ndarray, c: int, predictors: np.ndarray, seed: int,
              t: int) -> tuple:
        """σ* and the model row (intercept, weights over the table's columns)
        of column c's draw in iteration t."""
        chosen = np.flatnonzero(predictors[c])
        beta = np.empty(chosen.size + 1)
        centres = np.concatenate([[0.0], self.centres])
        sigma = _engine.mice_streamed_norm_draw(products.ravel(order="F"), centres, c + 1,
                                                (chosen + 1).astype(np.int64), seed, t, c, beta)
        row = np.zeros(predictors.shape[0] + 1)
        row[0] = beta[0]
        row[1 + chosen] = beta[1:]
        return sigma, row


def _check_kinds(head) -> None:
    """Only plain numeric columns: a column's kind (a label column, an object
    column of numbers) may depend on values beyond the first partition."""
    if isinstance(head, pd.DataFrame):
        for name, dtype in head.dtypes.items():
            if not pd.api.types.is_numeric_dtype(dtype) or pd.api.types.is_bool_dtype(dtype):
                raise _NotStreamed(f"a column of dtype {dtype} ({name!r})")
    elif np.asarray(head).dtype.kind not in "fiub":
        raise _NotStreamed(f"a {np.asarray(head).dtype} array")


def _filled_design(Z: np.ndarray, fills: list, centres: np.ndarray) -> tuple:
    """A partition's design [1, table − centres] with its fills in its
    missing cells (column-major: the fills and draws write columns), and
    its missing mask."""
    missing = np.isnan(Z)
    design = np.empty((Z.shape[0], Z.shape[1] + 1), order="F")
    design[:, 0] = 1.0
    np.subtract(Z, centres, out=design[:, 1:])
    for j, values in enumerate(fills):
        design[missing[:, j], 1 + j] = values - centres[j]
    return design, missing


def _column_statistics(Z: np.ndarray) -> tuple:
    observed = ~np.isnan(Z)
    return (Z.shape[0], observed.sum(axis=0), np.where(observed, Z, 0.0).sum(axis=0),
            np.fmin.reduce(Z, axis=0, initial=np.inf), np.fmax.reduce(Z, axis=0, initial=-np.inf))


def _collinear_pairs(pairs: dict, usable: np.ndarray, stats: _Statistics) -> list:
    """``_mice._collinear_pairs`` from the pairwise sums: candidates from the
    correlations of the mean-filled table (its centred products are the
    shifted products over the rows where both columns are observed), each
    then measured on the rows where both are observed."""
    numeric = np.asarray(usable, dtype=np.intp)
    if numeric.size < 2:
        return []
    pick = np.ix_(numeric, numeric)
    counts, sums, squares, products = (pairs[key][pick] for key in
                                       ("counts", "sums", "squares", "products"))
    norms = np.sqrt(np.diag(products))
    inverse = np.divide(1.0, norms, out=np.zeros_like(norms), where=norms > 0)
    filled = products * np.outer(inverse, inverse)
    share = np.sqrt(stats.observed_total[numeric] / stats.total)
    candidates = [(a, b) for a, b in zip(*np.nonzero(np.abs(filled) > 0.9 * _COLLINEAR
                                                     * np.outer(share, share))) if a < b]
    found, dropped = [], set()
    for a, b in candidates:
        if b in dropped:
            continue
        r = _pairwise_correlation(counts[a, b], sums[a, b], sums[b, a], squares[a, b],
                                  squares[b, a], products[a, b])
        if abs(r) >= _COLLINEAR:
            dropped.add(b)
            found.append((int(numeric[b]), int(numeric[a]), r))
    return found


def _pairwise_correlation(n, sum_a, sum_b, squares_a, squares_b, product) -> float:
    """Pearson correlation from shifted sums over n rows; 0 where either side
    is constant (up to rounding of the sums) or there are fewer than 3 rows,
    as ``_mice._correlation``."""
    if n <= 2:
        return 0.0
    var_a, var_b = squares_a - sum_a ** 2 / n, squares_b - sum_b ** 2 / n
    if var_a <= 1e-12 * squares_a or var_b <= 1e-12 * squares_b:
        return 0.0
    return float((product - sum_a * sum_b / n) / np.sqrt(var_a * var_b))
