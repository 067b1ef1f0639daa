"""SimpleImputer, the estimator, beside scikit-learn's on a float64 array
and on a DataFrame of float64 columns.

Goal: the estimator's mean fill of 10^6 x 20 at least 5x faster than
scikit-learn's SimpleImputer, on both (the Core class alone is timed in
convert.py).
"""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))

from bench import Case, masked, max_abs_difference  # noqa: E402


def estimator_mean(data):
    import norvale

    return norvale.SimpleImputer().fit_transform(data)


def sklearn_mean(data):
    from sklearn.impute import SimpleImputer

    return SimpleImputer(strategy="mean").fit_transform(data)


def big_frame():
    import pandas as pd

    return pd.DataFrame(masked(1_000_000, 20, fraction=0.1, seed=1),
                        columns=[f"c{j}" for j in range(20)])


def as_array(function):
    """``function`` with its output as a float array (a DataFrame comes back a DataFrame)."""
    def run(data):
        import numpy as np

        return np.asarray(function(data), dtype=float)

    return run


def cases():
    big = lambda: masked(1_000_000, 20, fraction=0.1, seed=1)  # noqa: E731
    return [Case("simple estimator mean 1000000x20 vs sklearn", big, estimator_mean,
                 sklearn_mean, compare=max_abs_difference),
            Case("simple estimator mean 1000000x20 DataFrame", big_frame, as_array(estimator_mean),
                 as_array(sklearn_mean), compare=max_abs_difference)]
