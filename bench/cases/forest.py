"""MissForestImputer against scikit-learn's IterativeImputer with a
RandomForestRegressor of 100 trees and 10 iterations (n_jobs=2), end to end on
the bundled tables, and alone on a large table (100,000 x 20, 10 % missing,
100 trees; goal under 2 minutes) where the scikit-learn configuration would take
hours; there the other side is only a mean fill, to show the scale of the work.
The default draws about 12,500 rows per tree there; the last row draws all."""

import os
import sys
import warnings

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from bench import Case  # noqa: E402


def table(name):
    def make():
        from sklearn import datasets

        truth = getattr(datasets, f"load_{name}")().data.astype(np.float64)
        rng = np.random.default_rng(0)
        return np.where(rng.random(truth.shape) < 0.2, np.nan, truth)

    return make


def ours(data):
    import norvale

    return norvale.MissForestImputer(random_state=0).fit_transform(data)


def ours_all_rows(data):
    import norvale

    return norvale.MissForestImputer(max_samples=None, random_state=0).fit_transform(data)


def theirs(data):
    # Warned from every joblib worker thread of the forest.
    warnings.filterwarnings("ignore", message=".*sklearn.utils.parallel.delayed.*")
    from sklearn.ensemble import RandomForestRegressor
    from sklearn.experimental import enable_iterative_imputer  # noqa: F401
    from sklearn.impute import IterativeImputer

    forest = RandomForestRegressor(n_estimators=100, n_jobs=2, random_state=0)
    return IterativeImputer(estimator=forest, max_iter=10, random_state=0).fit_transform(data)


def mean_fill(data):
    from sklearn.impute import SimpleImputer

    return SimpleImputer().fit_transform(data)


def correlated(rows, cols, fraction, seed=0):
    """Columns sharing four hidden factors, so a forest has something to learn."""
    rng = np.random.default_rng(seed)
    data = rng.normal(size=(rows, 4)) @ rng.normal(size=(4, cols))
    data += 0.5 * rng.normal(size=(rows, cols))
    data[rng.random((rows, cols)) < fraction] = np.nan
    return data


def nrmse(truth, filled, mask):
    return np.mean([np.sqrt(np.mean((filled[mask[:, c], c] - truth[mask[:, c], c]) ** 2))
                    / truth[:, c].std() for c in range(truth.shape[1])])


def large_accuracy(mine, other):
    truth, data = correlated(100_000, 20, 0.0), correlated(100_000, 20, 0.1)
    mask = np.isnan(data)
    return f"NRMSE {nrmse(truth, mine, mask):.3f} vs mean fill {nrmse(truth, other, mask):.3f}"


def accuracy(name):
    def compare(mine, other):
        from sklearn import datasets

        truth = getattr(datasets, f"load_{name}")().data.astype(np.float64)
        mask = np.random.default_rng(0).random(truth.shape) < 0.2
        return f"NRMSE {nrmse(truth, mine, mask):.3f} vs {nrmse(truth, other, mask):.3f}"
    return compare


def cases():
    rows = [
        Case(name=f"missforest {name} 20% vs RF IterativeImputer", make_data=table(name),
             ours=ours, theirs=theirs, repeats=1, compare=accuracy(name))
        for name in ["iris", "wine", "diabetes", "breast_cancer"]
    ]
    rows.append(Case(name="missforest 100000x20 10% 100 trees (other side: mean fill)",
                     make_data=lambda: correlated(100_000, 20, 0.1), ours=ours, theirs=mean_fill,
                     repeats=1, compare=large_accuracy))
    rows.append(Case(name="missforest 100000x20 10% 100 trees max_samples=None (other: mean fill)",
                     make_data=lambda: correlated(100_000, 20, 0.1), ours=ours_all_rows,
                     theirs=mean_fill, repeats=1, compare=large_accuracy))
    return rows
