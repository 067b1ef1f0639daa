"""scikit-learn's own estimator checks, run on every norvale estimator."""

from sklearn.utils.estimator_checks import parametrize_with_checks

from norvale import KNNImputer, SimpleImputer, SVMImputer

ESTIMATORS = [
    SimpleImputer(),
    SimpleImputer(strategy="most_frequent"),
    KNNImputer(),
    KNNImputer(metric="gower", weights="distance"),
    SVMImputer(),
]


@parametrize_with_checks(ESTIMATORS)
def test_scikit_learn_checks(estimator, check):
    check(estimator)
