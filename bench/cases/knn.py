"""KNN imputation, uniform weights, k = 5.

"knn fit+transform": KnnImputerCore against sklearn.impute.KNNImputer. Both
sides fit and transform the same table (float64, 20 columns, 10 % of the
cells missing at random). Fitting only stores the table on either side, so
the time is the transform's. With no ties at the k-th donor the outputs agree
to rounding; the note shows the largest difference.

"knn scale": the KNNImputer estimator on tables too large for scikit-learn
to be timed beside it.

- exact, 100,000 x 20: the other column times NumPy's 4,000^2 matrix product
  (dgemm). The note turns the fill's time into the rate of the three matrix
  products its distances amount to (2 x queries x donors x 3 x 20 flops) and
  sets it beside the dgemm rate measured in the same process.
- max_donors=50,000 on 10^6 x 20 (rank-3 data plus noise, so that nearer
  neighbours fill better): the other column times the exact fill of the first
  100,000 rows from all 10^6 donors, and the note compares both fills' NRMSE
  there (error over the missing cells, per column scaled by its spread).
"""

import pathlib
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))

from bench import Case, masked, max_abs_difference  # noqa: E402

COLUMNS = 20
# scikit-learn needs minutes for the largest table, so it runs once.
SIZES = [(2_000, 3), (10_000, 1), (40_000, 1)]


def ours(data):
    import norvale

    return norvale.KnnImputerCore(k=5).fit_transform(data)


def theirs(data):
    from sklearn.impute import KNNImputer

    return KNNImputer(n_neighbors=5).fit(data).transform(data)


def table(rows):
    return lambda: masked(rows, COLUMNS, fraction=0.1, seed=rows)


EXACT_ROWS = 100_000
SAMPLED_ROWS, MAX_DONORS, CHECK_ROWS = 1_000_000, 50_000, 100_000
DGEMM_SIZE = 4_000

# Seconds of each timed exact fill, read by the note in the same process.
_exact_seconds = []


def exact_table():
    return masked(EXACT_ROWS, COLUMNS, fraction=0.1, seed=EXACT_ROWS)


def exact_fill(data):
    import norvale

    start = time.perf_counter()
    out = norvale.KNNImputer(n_neighbors=5).fit_transform(data)
    _exact_seconds.append(time.perf_counter() - start)
    return out


def dgemm(_data):
    rng = np.random.default_rng(0)
    a = rng.normal(size=(DGEMM_SIZE, DGEMM_SIZE))
    return (a @ a)[:1]


def dgemm_rate() -> float:
    """GFLOP/s of NumPy's DGEMM_SIZE^2 product, best of three."""
    rng = np.random.default_rng(0)
    a = rng.normal(size=(DGEMM_SIZE, DGEMM_SIZE))
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        a @ a
        best = min(best, time.perf_counter() - start)
    return 2 * DGEMM_SIZE**3 / best / 1e9


def gemm_note() -> str:
    data = exact_table()
    queries = int(np.isnan(data).any(axis=1).sum())
    flops = 2 * queries * EXACT_ROWS * 3 * COLUMNS
    ours = flops / min(_exact_seconds) / 1e9
    reference = dgemm_rate()
    return (f"3-GEMM {flops / 1e9:,.0f} GFLOP: {ours:.1f} GFLOP/s = {100 * ours / reference:.0f} % "
            f"of dgemm {DGEMM_SIZE}^2 {reference:.1f} GFLOP/s (same process)")


def low_rank_table():
    """SAMPLED_ROWS x COLUMNS of rank 3 plus noise, 10 % missing, and its truth."""
    rng = np.random.default_rng(7)
    truth = rng.normal(size=(SAMPLED_ROWS, 3)) @ rng.normal(size=(3, COLUMNS))
    truth += 0.3 * rng.normal(size=truth.shape)
    data = truth.copy()
    data[rng.random(truth.shape) < 0.1] = np.nan
    data[0] = truth[0]
    return data, truth


def sampled_fill(data):
    import norvale

    return norvale.KNNImputer(n_neighbors=5, max_donors=MAX_DONORS, random_state=0).fit_transform(data)


def exact_check(data):
    import norvale

    return norvale.KNNImputer(n_neighbors=5).fit(data).transform(data[:CHECK_ROWS])


def nrmse(filled, data, truth):
    missing = np.isnan(data)
    scaled = (filled - truth) / truth.std(axis=0)
    return float(np.sqrt(np.mean(scaled[missing] ** 2)))


def compare_to_exact(sampled, exact):
    data, truth = low_rank_table()
    data, truth = data[:CHECK_ROWS], truth[:CHECK_ROWS]
    ours = nrmse(sampled[:CHECK_ROWS], data, truth)
    reference = nrmse(exact, data, truth)
    return (f"NRMSE on the first {CHECK_ROWS:,} rows: {MAX_DONORS:,} donors {ours:.4f}, "
            f"all {SAMPLED_ROWS:,} {reference:.4f} ({100 * (ours / reference - 1):+.1f} %)")


def scale_cases():
    return [
        Case(
            name=f"knn scale: exact {EXACT_ROWS}x{COLUMNS} | dgemm {DGEMM_SIZE}^2",
            make_data=exact_table,
            ours=exact_fill,
            theirs=dgemm,
            repeats=1,
            profile=gemm_note,
        ),
        Case(
            name=f"knn scale: max_donors={MAX_DONORS} {SAMPLED_ROWS}x{COLUMNS} | exact check",
            make_data=lambda: low_rank_table()[0],
            ours=sampled_fill,
            theirs=exact_check,
            repeats=1,
            compare=compare_to_exact,
        ),
    ]


def cases():
    return scale_cases() + [
        Case(
            name=f"knn fit+transform {rows}x{COLUMNS}",
            make_data=table(rows),
            ours=ours,
            theirs=theirs,
            repeats=repeats,
            compare=max_abs_difference,
        )
        for rows, repeats in SIZES
    ]
