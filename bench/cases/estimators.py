"""What the estimator layer costs over the native call it wraps.

KNNImputer.fit_transform on a 100,000 x 20 DataFrame (500 rows with one
missing cell) against one direct call of the engine's neighbour kernel on the
same float64 array. Here the "sklearn" column is that direct native call, so
the ratio is native / layer: 0.91 or more means the layer (validation,
codes, per-block calls, rebuilding the DataFrame) costs at most 10 %.
"""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))

from bench import Case, max_abs_difference  # noqa: E402

ROWS, COLUMNS, GAPS = 100_000, 20, 500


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

    table = data.to_numpy(dtype=np.float64)
    rows = np.flatnonzero(np.isnan(table).any(axis=1))
    values = np.ascontiguousarray(table[rows])
    out = np.empty_like(values)
    _engine.knn_fill(values, values, table, table, np.zeros(COLUMNS, dtype=np.int64),
                     np.nanmean(table, axis=0), out, 5, "uniform", "nan_euclidean")
    table[rows] = out
    return table


def cases():
    return [Case(name=f"layer: KNNImputer on a {ROWS}x{COLUMNS} DataFrame vs native call",
                 make_data=frame, ours=layer, theirs=native, repeats=3,
                 compare=max_abs_difference)]
