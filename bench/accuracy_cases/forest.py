"""MissForestImputer beside scikit-learn's random-forest IterativeImputer.

The peer is the configuration the forest imputer is measured against:
IterativeImputer(RandomForestRegressor(n_estimators=100), max_iter=10), with
both cores (n_jobs=2). It is the slowest row of the table (about two minutes
on an idle 2-core machine). On iris with its species as labels the peer fills
the species with a forest classifier on the filled measurements.
"""

from __future__ import annotations

import warnings

import numpy as np

# scikit-learn's forests warn from every joblib worker thread, where the
# harness's own warning filter does not reach.
warnings.filterwarnings("ignore", message=".*sklearn.utils.parallel.delayed.*")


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


def mixed_methods():
    import norvale
    from sklearn.ensemble import RandomForestClassifier, RandomForestRegressor
    from sklearn.experimental import enable_iterative_imputer  # noqa: F401
    from sklearn.impute import IterativeImputer

    def forest_and_classifier(frame):
        # The measurements by scikit-learn's forest IterativeImputer (species
        # codes among its columns), then the species by a forest classifier
        # on the filled measurements of the rows that name one.
        out = frame.copy()
        numbers = frame.columns[:-1]
        labels = sorted(frame["species"].dropna().unique())
        codes = frame["species"].map({label: code for code, label in enumerate(labels)})
        table = np.column_stack([frame[numbers].to_numpy(dtype=float), codes.to_numpy(dtype=float)])
        filled = IterativeImputer(
            estimator=RandomForestRegressor(n_estimators=100, n_jobs=2, random_state=0),
            max_iter=10, random_state=0).fit_transform(table)[:, :-1]
        out[numbers] = filled
        known = frame["species"].notna().to_numpy()
        classifier = RandomForestClassifier(n_estimators=100, n_jobs=2, random_state=0)
        classifier.fit(filled[known], frame["species"][known])
        out.loc[~known, "species"] = classifier.predict(filled[~known])
        return out

    return [
        ("forest", "MissForestImputer",
         lambda frame: norvale.MissForestImputer(random_state=0).fit_transform(frame)),
        ("sklearn", "Iterative RandomForest + classifier", forest_and_classifier),
    ]
