"""KNNImputer: labels voted for by donors, and agreement with scikit-learn."""

import numpy as np
import pandas as pd
import pytest
from sklearn.impute import KNNImputer as SklearnKNNImputer

from norvale import KNNImputer

NAN = np.nan


def test_transform_of_a_table_without_some_labels_keeps_the_codes():
    fit = pd.DataFrame({"s": ["a", "b", "c", "c"], "x": [0.0, 1.0, 2.0, 2.1]})
    est = KNNImputer(n_neighbors=1).fit(fit)
    # Without "a" a per-call encoding would shift every code; the donor of
    # x = 2.05 still holds "c".
    out = est.transform(pd.DataFrame({"s": ["b", None], "x": [1.0, 2.05]}))
    assert out["s"].tolist() == ["b", "c"]


def test_knn_votes_for_a_donor_label_never_between_codes():
    fit = pd.DataFrame({"s": ["a", "c", None], "x": [0.0, 0.2, 0.1]})
    out = KNNImputer(n_neighbors=2).fit_transform(fit)
    assert out["s"][2] in ("a", "c")


def test_number_coded_column_marked_categorical_gets_a_label():
    frame = pd.DataFrame({"code": [1, 3, NAN, 3, 1], "x": [0.0, 1.0, 0.9, 1.1, 0.1]})
    out = KNNImputer(n_neighbors=2, categorical_features=["code"]).fit_transform(frame)
    assert out["code"][2] == 3.0
    assert out["code"].dtype == np.float64


@pytest.mark.parametrize("weights", ["uniform", "distance"])
def test_knn_agrees_with_scikit_learn(weights):
    rng = np.random.default_rng(3)
    X = rng.normal(size=(60, 5))
    X[rng.random(X.shape) < 0.2] = NAN
    ours = KNNImputer(n_neighbors=4, weights=weights).fit(X[:40]).transform(X)
    theirs = SklearnKNNImputer(n_neighbors=4, weights=weights).fit(X[:40]).transform(X)
    np.testing.assert_allclose(ours, theirs, rtol=1e-12)


