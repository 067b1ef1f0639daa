"""MICEImputer (least squares) on 1,000,000 x 50 correlated columns, 10 %
of the cells missing, 10 iterations, against the NumPy floor of the same
work (scikit-learn's IterativeImputer would take minutes here). The note
gives the table's own size, to read the peak memory against."""

from __future__ import annotations

import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
sys.path.insert(0, str(HERE))

from bench import Case  # noqa: E402
from mice_estimator import correlated, numpy_floor  # noqa: E402

ROWS, COLS, MAX_ITER = 1_000_000, 50, 10


def make_data():
    return correlated(ROWS, COLS)


def ours(data):
    from norvale import MICEImputer

    return MICEImputer(method="linear", max_iter=MAX_ITER).fit_transform(data)


def theirs(data):
    return numpy_floor(data, MAX_ITER)


def table_size(ours_out, theirs_out) -> str:
    return f"table {ROWS * COLS * 8 / 2**20:.0f} MiB"


def cases():
    return [Case(name=f"MICEImputer linear {ROWS}x{COLS} vs NumPy floor", make_data=make_data,
                 ours=ours, theirs=theirs, repeats=1, compare=table_size)]
