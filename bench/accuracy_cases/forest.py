"""MissForestImputer beside scikit-learn's random-forest IterativeImputer.

The peer is the configuration the forest imputer is measured against:
IterativeImputer(RandomForestRegressor(n_estimators=100), max_iter=10), with
both cores (n_jobs=2). It is the slowest row of the table (about two minutes
on an idle 2-core machine).
"""

from __future__ import annotations


def methods():
    import norvale
    from sklearn.ensemble import RandomForestRegressor
    from sklearn.experimental import enable_iterative_imputer  # noqa: F401
    from sklearn.impute import IterativeImputer

    def fill(make):
        return lambda masked: make().fit_transform(masked)

    return [
        ("forest", "MissForestImputer", fill(lambda: norvale.MissForestImputer(random_state=0))),
        ("forest", "MissForestImputer max_iter=5",
         fill(lambda: norvale.MissForestImputer(max_iter=5, random_state=0))),
        ("sklearn", "Iterative RandomForest 100",
         fill(lambda: IterativeImputer(
             estimator=RandomForestRegressor(n_estimators=100, n_jobs=2, random_state=0),
             max_iter=10, random_state=0))),
    ]
