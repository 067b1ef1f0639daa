"""Dask collections in the norvale estimators.

``fit`` and ``transform`` of every norvale estimator hand a Dask DataFrame or
Dask array to this module.

transform
    Lazy, partition by partition (row block by row block for arrays). The
    fitted estimator enters the task graph once, as a single delayed object,
    so the scheduler ships it to each worker once rather than with every
    task. Most transforms fill a row from that row and the fitted state
    alone, so the result holds exactly the values of the in-memory transform
    of the whole table, whatever the partitioning. An estimator whose fill
    depends on the rows filled together says why in ``_batch_dependence()``
    (MissForest stops its sweeps when the change over all the rows it fills
    grows; MICE with proper draws takes them from one random stream in row
    order), and the transform warns with that reason. Its partitions are
    each filled as that partition alone would be in memory.

fit
    An estimator whose statistics add up over row blocks (SimpleImputer's
    means of numeric columns) is fitted on every row: its structure from the
    sample below, then its statistics from one pass of per-partition sums,
    so memory holds a partition at a time and the model equals the in-memory
    fit's to rounding. MICEImputer with ``method="norm"`` on numeric columns
    runs its chained loop over the partitions, one pass per column visit
    (``_dask_mice``), with the same result. Any other estimator
    fits on a sample of at most ``FIT_SAMPLE_ROWS`` rows held in memory. A
    collection with no more rows is fitted whole (the same model as fitting
    the computed table); a larger one is sampled uniformly without
    replacement with the fixed seed ``FIT_SAMPLE_SEED``. Rows are picked by
    their position in the whole table, so the sample does not depend on the
    partitioning. This costs two passes (row counts, then the picked rows)
    and warns how many rows were used. Categories are learned from the sample
    only: a label missing from it makes ``transform`` raise on the partition
    that has it. To fit on other rows, compute them yourself and fit on the
    in-memory table.
"""

from __future__ import annotations

import warnings

import numpy as np
import pandas as pd
from sklearn.utils.validation import check_is_fitted

with warnings.catch_warnings():
    # Debian's dask lacks dask-expr; the legacy DataFrame it then uses is
    # what this module targets, so the notice about it is noise here.
    warnings.filterwarnings("ignore", category=FutureWarning, module=r"dask\..*")
    warnings.filterwarnings("ignore", message=r".*dask-expr.*", category=FutureWarning)
    import dask
    import dask.array as da
    import dask.dataframe as dd

FIT_SAMPLE_ROWS = 100_000
FIT_SAMPLE_SEED = 0


# ---- fit --------------------------------------------------------------------


def fit(estimator, X):
    """Fit ``estimator`` on X, or on a sample of its rows; see the module notes."""
    _check_collection(X)
    from norvale import _dask_mice  # it builds on this module

    why_sampled = ""
    if _dask_mice.fits(estimator):
        why_sampled = _dask_mice.fit(estimator, X)
        if why_sampled is None:
            return estimator
    sample, total = sample_rows(X, FIT_SAMPLE_ROWS, FIT_SAMPLE_SEED)
    estimator.fit(sample)
    if len(sample) < total:
        if estimator._sums_over_rows():
            estimator._set_row_sums(*_column_sums(estimator, X))
        else:
            # stacklevel 3: the caller of the estimator's fit
            why_sampled = f": {why_sampled}" if why_sampled else ""
            warnings.warn(f"fitting on {len(sample)} of {total} rows sampled at random "
                          f"(seed {FIT_SAMPLE_SEED}){why_sampled}", UserWarning, stacklevel=3)
    return estimator


def _column_sums(estimator, X) -> tuple:
    """Per column, the sum and the count of the observed cells of every row,
    read as ``estimator`` reads a table (its missing marker, its columns)."""
    def block_sums(block):
        _, Z = estimator._validate_transform(block)
        observed = ~np.isnan(Z)
        return np.where(observed, Z, 0.0).sum(axis=0), observed.sum(axis=0)

    blocks = _delayed_blocks(_row_blocks(X))
    parts = dask.compute(*[dask.delayed(block_sums)(block) for block in blocks])
    return sum(p[0] for p in parts), sum(p[1] for p in parts)


def sample_rows(X, max_rows: int, seed: int):
    """At most ``max_rows`` rows of X in memory, in their order, and X's row count.

    All rows when X has no more; otherwise a uniform sample without
    replacement chosen by position with ``numpy.random.default_rng(seed)``.
    """
    blocks = _delayed_blocks(_row_blocks(X))
    lengths = np.asarray(dask.compute(*[dask.delayed(len)(b) for b in blocks]), dtype=np.int64)
    total = int(lengths.sum())
    if total <= max_rows:
        return _concat(dask.compute(*blocks)), total
    picked = np.sort(np.random.default_rng(seed).choice(total, size=max_rows, replace=False))
    starts = np.concatenate([[0], np.cumsum(lengths)])
    cuts = np.searchsorted(picked, starts)
    taken = [dask.delayed(_take)(block, picked[lo:hi] - start)
             for block, start, lo, hi in zip(blocks, starts, cuts[:-1], cuts[1:]) if hi > lo]
    return _concat(dask.compute(*taken)), total


def _delayed_blocks(X) -> list:
    if isinstance(X, da.Array):
        return [row[0] for row in X.to_delayed()]  # one column block after _row_blocks
    return list(X.to_delayed())


def _take(block, positions: np.ndarray):
    return block.iloc[positions] if isinstance(block, pd.DataFrame) else block[positions]


def _concat(blocks):
    return pd.concat(blocks) if isinstance(blocks[0], pd.DataFrame) else np.concatenate(blocks)


# ---- transform ----------------------------------------------------------------


def transform(estimator, X):
    """Fill X lazily, one partition at a time, with a fitted estimator."""
    check_is_fitted(estimator, "categorical_")
    _check_collection(X)
    reason = batch_dependence(estimator)
    if reason:
        warnings.warn(f"{type(estimator).__name__} {reason}, so partitions filled one by one "
                      "can differ from one in-memory transform of the whole table",
                      UserWarning, stacklevel=3)
    # Checked now rather than on the workers: wrong columns fail at once.
    probe = estimator.transform(_probe(estimator, X))
    shipped = dask.delayed(estimator, pure=True)
    if isinstance(X, dd.DataFrame):
        meta = probe.iloc[:0]
        return X.map_partitions(_transform_partition, shipped, meta, meta=meta,
                                align_dataframes=False)
    X = _row_blocks(X)
    return da.blockwise(_transform_partition, "ij", X, "ij", shipped, None, probe[:0], None,
                        adjust_chunks={"j": probe.shape[1]}, dtype=probe.dtype,
                        meta=probe[:0], concatenate=True)


def batch_dependence(estimator) -> str | None:
    """Why the estimator's fill of a row depends on the other rows filled with it, or None
    when it fills each row from that row alone."""
    return estimator._batch_dependence()


def _transform_partition(part, estimator, empty):
    # An empty partition (after a filter, say) has nothing to fill.
    return empty if len(part) == 0 else estimator.transform(part)


def _probe(estimator, X):
    """One row of X's kind and dtypes with a valid value in every column."""
    values = [labels[0] if labels else 0 for labels in estimator.categories_]
    width = len(X.columns) if isinstance(X, dd.DataFrame) else X.shape[1]
    if width != len(values):
        raise ValueError(f"X has {width} columns, but {type(estimator).__name__} "
                         f"was fitted on {len(values)}")
    if isinstance(X, dd.DataFrame):
        return pd.DataFrame({name: pd.Series([v], dtype=object).astype(dtype)
                             for v, (name, dtype) in zip(values, X.dtypes.items())})
    row = np.empty((1, width), dtype=X.dtype)
    row[0] = values
    return row


def _row_blocks(X):
    """X with all columns in one block (arrays); DataFrames as they are."""
    if isinstance(X, da.Array):
        if X.ndim != 2:
            raise ValueError(f"expected a 2-d Dask array, got {X.ndim} dimensions")
        return X.rechunk({1: -1})
    return X


def _check_collection(X) -> None:
    if not isinstance(X, (dd.DataFrame, da.Array)):
        raise TypeError(
            f"norvale takes a Dask DataFrame or a 2-d Dask array, not {type(X).__name__}"
        )
