"""MICEImputer (least squares) on a wide table, 20,000 x 1,000 correlated
columns with 10 % of the cells missing, each column modelled on 20 of its
predictors (n_nearest_features), 5 iterations, against scikit-learn's
IterativeImputer with the same settings. Every visit fits on a handful of
predictor columns at thousands of rows: the work is in reading them."""

from __future__ import annotations

import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
sys.path.insert(0, str(HERE))

from bench import Case  # noqa: E402
from mice_estimator import correlated  # noqa: E402

ROWS, COLS, NEAREST, MAX_ITER = 20_000, 1_000, 20, 5


def make_data():
    return correlated(ROWS, COLS)


def ours(data):
    from norvale import MICEImputer

    return MICEImputer(method="linear", max_iter=MAX_ITER, n_nearest_features=NEAREST,
                       random_state=0).fit_transform(data)


def theirs(data):
    from sklearn.experimental import enable_iterative_imputer  # noqa: F401
    from sklearn.impute import IterativeImputer
    from sklearn.linear_model import LinearRegression

    return IterativeImputer(estimator=LinearRegression(), max_iter=MAX_ITER, tol=0,
                            n_nearest_features=NEAREST, random_state=0).fit_transform(data)


def table_size(ours_out, theirs_out) -> str:
    return f"table {ROWS * COLS * 8 / 2**20:.0f} MiB"


def cases():
    return [Case(name=f"MICEImputer linear {ROWS}x{COLS} nearest {NEAREST}", make_data=make_data,
                 ours=ours, theirs=theirs, repeats=1, compare=table_size)]
