"""MICEImputer (least squares) against scikit-learn's IterativeImputer.

The variant runs MiceCore on the same table: its time relative to the
estimator's shows what the estimator layer (ordered column updates, one-hot
designs, replayable models, Python-driven iterations) costs over the core
class.
"""

from __future__ import annotations

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))

from bench import Case, masked, max_abs_difference  # noqa: E402

ROWS, COLS, MAX_ITER = 20_000, 20, 10


def ours(data):
    from norvale import MICEImputer

    return MICEImputer(max_iter=MAX_ITER).fit_transform(data)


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


def cases():
    return [
        Case(
            name=f"MICEImputer linear {ROWS}x{COLS} fit_transform",
            make_data=lambda: masked(ROWS, COLS, 0.1),
            ours=ours,
            theirs=theirs,
            compare=max_abs_difference,
            variants=[("MiceCore", core)],
        )
    ]
