"""What the estimator layer costs over the native calls it wraps.

KNNImputer.fit_transform on a 100,000 x 20 DataFrame (2,000 rows with one
missing cell: enough neighbour work that the layer's fixed costs show in
proportion) against one direct call of the engine's neighbour kernel on the
same float64 array; MICEImputer(method="linear") for 10 iterations on a
100,000 x 20 DataFrame (10 % missing) against the same ten calls of the
chained engine on the mean-filled array. Here the "sklearn" column is the
direct native run, so the ratio is native / layer: 0.83 or more means the
layer (validation, codes, predictor checks, traces, rebuilding the
DataFrame) costs at most 20 %.
"""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))

from bench import Case, max_abs_difference  # noqa: E402

ROWS, COLUMNS, GAPS = 100_000, 20, 2_000


def frame():
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(7)
    data = rng.normal(size=(ROWS, COLUMNS))
    rows = rng.choice(ROWS, GAPS, replace=False)
    data[rows, rng.integers(0, COLUMNS, GAPS)] = np.nan
    return pd.DataFrame(data, columns=[f"c{j}" for j in range(COLUMNS)])


def layer(data):
    import norvale

    return norvale.KNNImputer().fit_transform(data).to_numpy()


def native(data):
    import numpy as np

    from norvale import _engine

    table = data.to_numpy(dtype=np.float64, copy=True)  # filled in place below
    rows = np.flatnonzero(np.isnan(table).any(axis=1))
    values = np.ascontiguousarray(table[rows])
    out = np.empty_like(values)
    _engine.knn_fill(values, values, table, table, np.zeros(COLUMNS, dtype=np.int64),
                     np.nanmean(table, axis=0), out, 5, "uniform", "nan_euclidean")
    table[rows] = out
    return table


def gappy_frame():
    import numpy as np
    import pandas as pd

    rng = np.random.default_rng(8)
    data = rng.normal(size=(ROWS, 4)) @ rng.normal(size=(4, COLUMNS)) + rng.normal(size=(ROWS, COLUMNS))
    data[rng.random(data.shape) < 0.1] = np.nan
    return pd.DataFrame(data, columns=[f"c{j}" for j in range(COLUMNS)])


def mice_layer(data):
    import norvale

    return norvale.MICEImputer(method="linear", max_iter=10).fit_transform(data).to_numpy()


def mice_native(data):
    import numpy as np

    from norvale import _engine

    table = data.to_numpy(dtype=np.float64)
    missing = np.isnan(table)
    table = np.where(missing, np.nanmean(table, axis=0), table)
    n = COLUMNS
    counts = np.zeros(n, dtype=np.int64)
    methods = np.zeros(n, dtype=np.uint8)  # least squares
    coefficients = np.zeros((n, n + 1))
    sigmas = np.zeros(n)
    empty = np.zeros(0), np.zeros(0), np.zeros(n + 1, dtype=np.int64)
    predictors = (1 - np.eye(n, dtype=np.uint8)).ravel()
    visit = np.arange(n, dtype=np.int64)
    lower, upper = np.full(n, -np.inf), np.full(n, np.inf)
    for t in range(10):
        _engine.mice_fit_methods_iteration(table, missing, counts, coefficients, methods, sigmas,
                                           *empty, 1.0, 5, 0, t, visit, lower, upper, predictors)
    return table


def cases():
    return [Case(name=f"layer: KNNImputer on a {ROWS}x{COLUMNS} DataFrame vs native call",
                 make_data=frame, ours=layer, theirs=native, repeats=3,
                 compare=max_abs_difference),
            Case(name=f"layer: MICEImputer linear {ROWS}x{COLUMNS} vs native calls",
                 make_data=gappy_frame, ours=mice_layer, theirs=mice_native, repeats=3,
                 compare=max_abs_difference)]
