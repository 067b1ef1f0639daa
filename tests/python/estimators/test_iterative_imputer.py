"""norvale.IterativeImputer: scikit-learn's parameters on the chained engine."""

import numpy as np
import pytest
from sklearn.experimental import enable_iterative_imputer  # noqa: F401
from sklearn.impute import IterativeImputer as SklearnIterativeImputer
from sklearn.linear_model import BayesianRidge, LinearRegression, Ridge
from sklearn.neighbors import KNeighborsRegressor
from sklearn.tree import DecisionTreeRegressor
from sklearn.utils.estimator_checks import parametrize_with_checks

from norvale import IterativeImputer, MICEImputer


@parametrize_with_checks([IterativeImputer(max_iter=3), IterativeImputer(sample_posterior=True, max_iter=3, random_state=0)])
def test_scikit_learn_estimator_checks(estimator, check):
    check(estimator)


@pytest.fixture(scope="module")
def table():
    rng = np.random.default_rng(0)
    z = rng.normal(size=(200, 1))
    X = z @ np.array([[1.0, -2.0, 0.5, 1.5]]) + 0.5 * rng.normal(size=(200, 4))
    X[rng.random(X.shape) < 0.15] = np.nan
    return X


@pytest.mark.parametrize("estimator, atol", [(LinearRegression(), 1e-8), (None, 1e-6)],
                         ids=["least squares", "default Bayesian ridge"])
def test_native_models_match_scikit_learn(table, estimator, atol):
    # Same start, order, model and stopping rule: the same table to rounding.
    ours = IterativeImputer(estimator, max_iter=10, tol=1e-3)
    theirs = SklearnIterativeImputer(estimator, max_iter=10, tol=1e-3)
    np.testing.assert_allclose(ours.fit_transform(table), theirs.fit_transform(table), atol=atol)
    assert ours.n_iter_ == theirs.n_iter_


def test_a_default_fit_saved_with_ridge_models_replays_them(table):
    # The default estimator was fitted as ridge regression before it was a
    # Bayesian ridge; such a state keeps its models.
    ridge = IterativeImputer(Ridge(alpha=1.0), max_iter=3).fit(table)
    state = {**ridge.__getstate__(), "estimator": None}
    restored = IterativeImputer.__new__(IterativeImputer)

    restored.__setstate__(state)

    np.testing.assert_array_equal(restored.transform(table), ridge.transform(table))


@pytest.mark.parametrize("strategy", ["mean", "median", "most_frequent", "constant"])
def test_initial_strategy_is_the_zero_iteration_fill(table, strategy):
    ours = IterativeImputer(max_iter=0, initial_strategy=strategy, fill_value=7.0).fit_transform(table)
    theirs = SklearnIterativeImputer(max_iter=0, initial_strategy=strategy, fill_value=7.0).fit_transform(table)
    np.testing.assert_allclose(ours, theirs)


def test_parameters_map_to_the_chained_engine(table):
    posterior = IterativeImputer(sample_posterior=True, random_state=0).fit(table)
    assert posterior.methods_.tolist() == [2] * 4 and posterior.n_iter_ == 10
    ridge = IterativeImputer(Ridge(alpha=3.0), imputation_order="descending", max_iter=2).fit(table)
    counts = np.isnan(table).sum(axis=0)
    assert ridge.visit_sequence_.tolist() == np.argsort(-counts, kind="stable").tolist()
    assert ridge.alpha == 3.0 and ridge.methods_.tolist() == [1] * 4
    nearest = IterativeImputer(n_nearest_features=2, random_state=0, max_iter=2).fit(table)
    assert (nearest.predictors_.sum(axis=1) == 2).all()
    complete = table.copy()
    complete[:, 0] = np.nan_to_num(complete[:, 0])
    skipped = IterativeImputer(skip_complete=True, max_iter=2).fit(complete)
    assert 0 not in skipped.visit_sequence_.tolist() and skipped.n_features_with_missing_ == 3


@pytest.mark.parametrize("estimator", [KNeighborsRegressor(n_neighbors=3), BayesianRidge(),
                                       DecisionTreeRegressor(max_depth=3, random_state=0)])
def test_any_regressor_gives_scikit_learns_result(table, estimator):
    # Fitted in Python through the same loop: same start, order, clones and
    # stopping rule, so the same table; transform replays the same clones.
    ours = IterativeImputer(estimator, max_iter=5, random_state=0)
    theirs = SklearnIterativeImputer(estimator, max_iter=5, random_state=0)
    np.testing.assert_allclose(ours.fit_transform(table), theirs.fit_transform(table), atol=1e-8)
    np.testing.assert_allclose(ours.transform(table[:50]), theirs.transform(table[:50]), atol=1e-8)
    assert ours.n_iter_ == theirs.n_iter_
    assert [t.feat_idx for t in ours.imputation_sequence_] == [t.feat_idx for t in theirs.imputation_sequence_]


def test_native_models_show_as_scikit_learn_estimators(table):
    imputer = IterativeImputer(LinearRegression(), max_iter=2).fit(table)
    # The engine's coefficients, as a LinearRegression that predicts the fill.
    last = imputer.imputation_sequence_[-1]
    assert isinstance(last.estimator, LinearRegression)
    start = imputer.initial_imputer_.transform(table)
    assert np.isfinite(last.estimator.predict(start[:, last.neighbor_feat_idx])).all()
    assert len(imputer.imputation_sequence_) == 2 * table.shape[1]


def test_tol_stops_mice_too(table):
    imputer = IterativeImputer(LinearRegression(), max_iter=50, tol=1e-2).fit(table)
    assert 1 <= imputer.n_iter_ < 50
    assert imputer.coefficients_.shape[0] == imputer.n_iter_
    assert MICEImputer(max_iter=7).fit(table).n_iter_ == 7
