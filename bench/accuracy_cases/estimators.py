"""The scikit-learn-style estimators of norvale with their defaults and main options."""

from __future__ import annotations


def _estimators():
    import norvale

    return [
        ("SimpleImputer mean", norvale.SimpleImputer),
        ("SimpleImputer median", lambda: norvale.SimpleImputer(strategy="median")),
        ("KNNImputer k=5", norvale.KNNImputer),
        ("KNNImputer k=5 distance", lambda: norvale.KNNImputer(weights="distance")),
        ("KNNImputer k=5 gower", lambda: norvale.KNNImputer(metric="gower")),
        ("KNNImputer k=5 expected_distance", lambda: norvale.KNNImputer(metric="expected_distance")),
        ("SVMImputer rbf", norvale.SVMImputer),
        ("SVMImputer linear", lambda: norvale.SVMImputer(kernel="linear")),
    ]


def methods():
    return [("estimator", name, lambda masked, make=make: make().fit_transform(masked))
            for name, make in _estimators()]


def split_methods():
    return [("estimator", name, lambda train, test, make=make: make().fit(train).transform(test))
            for name, make in _estimators()]


def mixed_methods():
    return [("estimator", name, lambda frame, make=make: make().fit_transform(frame))
            for name, make in _estimators()]
