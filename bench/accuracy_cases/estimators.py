"""The scikit-learn-style estimators of norvale with their defaults and main options."""

from __future__ import annotations


def methods():
    import norvale

    def fill(make):
        return lambda masked: make().fit_transform(masked)

    return [
        ("estimator", "SimpleImputer mean", fill(norvale.SimpleImputer)),
        ("estimator", "SimpleImputer median", fill(lambda: norvale.SimpleImputer(strategy="median"))),
        ("estimator", "KNNImputer k=5", fill(norvale.KNNImputer)),
        ("estimator", "KNNImputer k=5 distance", fill(lambda: norvale.KNNImputer(weights="distance"))),
        ("estimator", "KNNImputer k=5 gower", fill(lambda: norvale.KNNImputer(metric="gower"))),
        ("estimator", "KNNImputer k=5 expected_distance",
         fill(lambda: norvale.KNNImputer(metric="expected_distance"))),
        ("estimator", "SVMImputer rbf", fill(norvale.SVMImputer)),
        ("estimator", "SVMImputer linear", fill(lambda: norvale.SVMImputer(kernel="linear"))),
    ]
