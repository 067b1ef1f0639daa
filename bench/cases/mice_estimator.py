"""MICEImputer (least squares) against scikit-learn's IterativeImputer, on
20,000 x 20 correlated columns with 10 % of the cells missing at random.

Two variants run beside it: MiceCore on the same table (its time relative to
the estimator's shows what the estimator layer costs over the core class),
and the NumPy floor of the work itself, ten cross-product matrices of the
filled table and one small solve per column and iteration, which no chained
loop over these columns can beat.
"""

from __future__ import annotations

import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))

from bench import Case, max_abs_difference  # noqa: E402

ROWS, COLS, MAX_ITER = 20_000, 20, 10


def correlated(rows: int = ROWS, cols: int = COLS) -> np.ndarray:
    """Columns sharing one factor, 10 % of the cells missing at random."""
    rng = np.random.default_rng(0)
    data = rng.normal(size=(rows, 1)) + 0.7 * rng.normal(size=(rows, cols))
    data[rng.random(data.shape) < 0.1] = np.nan
    return data


def ours(data):
    from norvale import MICEImputer

    return MICEImputer(method="linear", max_iter=MAX_ITER).fit_transform(data)


def core(data):
    import norvale

    return norvale.MiceCore(max_iter=MAX_ITER, backend="linear").fit_transform(data)


def theirs(data):
    from sklearn.experimental import enable_iterative_imputer  # noqa: F401
    from sklearn.impute import IterativeImputer
    from sklearn.linear_model import LinearRegression

    imputer = IterativeImputer(
        estimator=LinearRegression(), max_iter=MAX_ITER, tol=0, initial_strategy="mean"
    )
    return imputer.fit_transform(data)


def numpy_floor(data, max_iter: int = MAX_ITER):
    """The cross-products of the mean-filled table with a ones column, once
    per iteration, and one Cholesky solve per column from them: the
    arithmetic a chained iteration needs at the least."""
    filled = np.where(np.isnan(data), np.nanmean(data, axis=0), data)
    design = np.column_stack([np.ones(len(filled)), filled])
    cols = filled.shape[1]
    for _ in range(max_iter):
        products = design.T @ design
        for c in range(cols):
            keep = np.r_[0:c + 1, c + 2:cols + 1]
            np.linalg.solve(products[np.ix_(keep, keep)], products[keep, c + 1])
    return filled


def cases():
    return [
        Case(
            name=f"MICEImputer linear {ROWS}x{COLS} fit_transform",
            make_data=correlated,
            ours=ours,
            theirs=theirs,
            compare=max_abs_difference,
            variants=[("MiceCore", core), ("NumPy floor", numpy_floor)],
        )
    ]
