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


def split_methods():
    from sklearn.impute import KNNImputer, SimpleImputer

    return [
        ("sklearn", "SimpleImputer mean",
         lambda train, test: SimpleImputer().fit(train).transform(test)),
        ("sklearn", "KNNImputer k=5",
         lambda train, test: KNNImputer(n_neighbors=5).fit(train).transform(test)),
    ]


def mixed_methods():
    from sklearn.impute import SimpleImputer

    def mean_and_most_frequent(frame):
        out = frame.copy()
        numbers = frame.columns[:-1]
        out[numbers] = SimpleImputer().fit_transform(frame[numbers])
        out["species"] = SimpleImputer(strategy="most_frequent").fit_transform(
            frame[["species"]].astype(object))[:, 0]
        return out

    return [("sklearn", "mean + most_frequent species", mean_and_most_frequent)]
