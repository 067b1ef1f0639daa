"""scikit-learn's imputers with the settings a user would reach for first."""

from __future__ import annotations


def methods():
    from sklearn.experimental import enable_iterative_imputer  # noqa: F401
    from sklearn.impute import IterativeImputer, KNNImputer, SimpleImputer
    from sklearn.linear_model import LinearRegression

    def fill(make):
        return lambda masked: make().fit_transform(masked)

    return [
        ("sklearn", "SimpleImputer mean", fill(SimpleImputer)),
        ("sklearn", "KNNImputer k=5", fill(lambda: KNNImputer(n_neighbors=5))),
        ("sklearn", "Iterative LinearRegression",
         fill(lambda: IterativeImputer(estimator=LinearRegression(), max_iter=10, random_state=0))),
        ("sklearn", "Iterative BayesianRidge",
         fill(lambda: IterativeImputer(max_iter=10, random_state=0))),
    ]
