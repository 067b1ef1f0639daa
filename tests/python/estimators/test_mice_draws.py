"""Proper draws of MICEImputer: parameters first, then values.

The formulas are checked against numpy on tiny tables with one incomplete
column and complete predictors, so one iteration is one draw of the model;
distributions are compared over many seeds with tolerances of several
Monte-Carlo standard errors.
"""

import numpy as np
import pandas as pd
import pytest

from norvale import MICEImputer, multiple_imputations


@pytest.fixture(scope="module")
def regression_table():
    """y = 1 + 2x + noise with y missing in five rows, x complete."""
    rng = np.random.default_rng(7)
    x = rng.normal(size=40)
    y = 1.0 + 2.0 * x + rng.normal(scale=0.5, size=40)
    X = np.column_stack([x, y])
    X[:5, 1] = np.nan
    return X


def ridge_fit(X):
    """β̂ and the residual sum of squares of R mice's regression (ridge 1e-5 on XᵀX's diagonal)."""
    rows = ~np.isnan(X[:, 1])
    design = np.column_stack([np.ones(rows.sum()), X[rows, 0]])
    gram = design.T @ design
    penalised = gram + np.diag(1e-5 * np.diag(gram))
    beta = np.linalg.solve(penalised, design.T @ X[rows, 1])
    residuals = X[rows, 1] - design @ beta
    return beta, residuals @ residuals, np.linalg.inv(penalised), rows.sum()


def one_draw(X, method, seed):
    imputer = MICEImputer(method=method, max_iter=1, random_state=seed).fit(X)
    model_row = imputer.coefficients_[0, 1]
    return np.array([model_row[0], model_row[1]]), imputer.sigmas_[0, 1]


def test_norm_draws_beta_and_sigma_from_their_posterior(regression_table):
    beta_hat, rss, inverse, n = ridge_fit(regression_table)
    draws = [one_draw(regression_table, "norm", seed) for seed in range(600)]
    betas = np.array([b for b, _ in draws])
    sigmas2 = np.array([s for _, s in draws]) ** 2
    df = n - 2
    # σ*² = RSS / χ²(df): its mean is RSS / (df − 2).
    assert sigmas2.mean() == pytest.approx(rss / (df - 2), rel=0.08)
    # β* | σ* ~ N(β̂, σ*²(XᵀX + κ diag)⁻¹): mean β̂, covariance E[σ*²]·inverse.
    expected_cov = rss / (df - 2) * inverse
    standard_errors = np.sqrt(np.diag(expected_cov) / len(betas))
    assert np.all(np.abs(betas.mean(axis=0) - beta_hat) < 4 * standard_errors)
    # The standard error of a sample covariance, widened for the heavier
    # tails that the drawn σ* gives β*.
    variances = np.diag(expected_cov)
    cov_se = np.sqrt((np.outer(variances, variances) + expected_cov ** 2) / len(betas))
    assert np.all(np.abs(np.cov(betas.T) - expected_cov) < 4 * 1.5 * cov_se)


def test_norm_cells_spread_as_the_predictive_distribution(regression_table):
    beta_hat, rss, inverse, n = ridge_fit(regression_table)
    tables = [MICEImputer(method="norm", max_iter=1, random_state=seed).fit_transform(
        regression_table) for seed in range(600)]
    cells = np.array([table[0, 1] for table in tables])
    x0 = np.array([1.0, regression_table[0, 0]])
    predictive_var = rss / (n - 2 - 2) * (1.0 + x0 @ inverse @ x0)
    assert cells.mean() == pytest.approx(x0 @ beta_hat, abs=4 * np.sqrt(predictive_var / 600))
    assert cells.var() == pytest.approx(predictive_var, rel=0.15)


def test_pmm_imputes_observed_values_near_the_drawn_prediction(regression_table):
    observed = np.sort(regression_table[5:, 1])
    for seed in range(20):
        imputer = MICEImputer(method="pmm", max_iter=1, n_neighbors=3, random_state=seed)
        filled = imputer.fit_transform(regression_table)
        beta_star = imputer.coefficients_[0, 1, :2]
        # Column y's donors: every observed value, ordered by its prediction under β̂.
        pool = slice(*imputer.match_offsets_[1:3])
        values, predictions = imputer.match_values_[pool], imputer.match_predictions_[pool]
        np.testing.assert_array_equal(np.sort(values), observed)
        assert np.all(np.diff(predictions) >= 0)
        for row in range(5):
            target = beta_star[0] + beta_star[1] * regression_table[row, 0]
            distance = np.abs(predictions - target)
            nearest = np.sort(distance)[2]
            donor = np.flatnonzero(values == filled[row, 1])
            assert distance[donor].min() <= nearest + 1e-12


def test_equal_predictions_get_different_donors():
    # Rows with the same observed cells have the same prediction; their donors
    # must still be drawn one by one.
    rng = np.random.default_rng(0)
    X = np.column_stack([np.repeat([0.0, 1.0], 30), rng.normal(size=60)])
    X[:10, 1] = np.nan
    filled = MICEImputer(method="pmm", max_iter=1, random_state=0).fit_transform(X)
    assert len(np.unique(filled[:10, 1])) > 1


def two_binary_groups(separated: bool):
    """A binary label column beside a numeric predictor; labels follow the sign of x."""
    rng = np.random.default_rng(4)
    x = rng.normal(size=120)
    noise = 0.0 if separated else 1.0
    label = np.where(x + noise * rng.normal(size=120) > 0, "yes", "no").astype(object)
    frame = pd.DataFrame({"x": x, "label": label})
    frame.loc[:29, "label"] = None
    return frame


@pytest.mark.parametrize("separated", [False, True])
def test_logreg_draws_labels_that_follow_the_predictor(separated):
    frame = two_binary_groups(separated)
    filled = MICEImputer(method="pmm", max_iter=2, random_state=0).fit_transform(frame)
    hidden = frame["label"].isna()
    agree = (filled.loc[hidden, "label"] == np.where(frame.loc[hidden, "x"] > 0, "yes", "no")).mean()
    assert agree > (0.9 if separated else 0.6)
    weights = MICEImputer(method="pmm", max_iter=1, random_state=0).fit(frame).coefficients_
    assert np.isfinite(weights).all()


def test_logreg_labels_vary_between_draws():
    frame = two_binary_groups(separated=False)
    hidden = frame["label"].isna()
    labels = [MICEImputer(method="pmm", max_iter=2, random_state=seed).fit_transform(frame)
              .loc[hidden, "label"].tolist() for seed in range(5)]
    assert len({tuple(draw) for draw in labels}) > 1


def test_multiple_imputations_repeat_with_their_seed_at_any_thread_count(regression_table):
    serial = multiple_imputations(None, regression_table, m=4, random_state=3, n_jobs=1)
    threaded = multiple_imputations(None, regression_table, m=4, random_state=3, n_jobs=2)
    for first, second in zip(serial, threaded):
        np.testing.assert_array_equal(first, second)
    assert not np.array_equal(serial[0], serial[1])
    other = multiple_imputations(None, regression_table, m=4, random_state=4, n_jobs=1)
    assert not np.array_equal(serial[0], other[0])


def test_chains_start_apart(regression_table):
    draws = multiple_imputations(MICEImputer(method="norm", max_iter=0), regression_table, m=3,
                                 random_state=0)
    starts = [table[:5, 1] for table in draws]
    assert not np.array_equal(starts[0], starts[1])
    assert np.isin(np.concatenate(starts), regression_table[5:, 1]).all()


@pytest.mark.parametrize("method", ["ridge", "linear", {0: "ridge", 1: "linear"}])
def test_deterministic_estimators_are_refused_by_multiple_imputations(regression_table, method):
    with pytest.raises(ValueError, match="same values in every draw"):
        multiple_imputations(MICEImputer(method=method), regression_table, m=3)


@pytest.mark.parametrize("method, message", [
    ({"x": "logreg"}, "'x' is numeric"),
    ({"label": "norm"}, "'label' is categorical"),
    ({"nope": "pmm"}, "no column 'nope'"),
    ({"x": "magic"}, "unknown method 'magic'"),
])
def test_per_column_methods_are_checked(method, message):
    with pytest.raises(ValueError, match=message):
        MICEImputer(method=method).fit(two_binary_groups(separated=False))


def test_per_column_methods_and_defaults():
    frame = two_binary_groups(separated=False)
    frame.loc[3, "x"] = np.nan
    fitted = MICEImputer(method={"x": "norm"}, random_state=0).fit(frame)
    assert fitted.methods_.tolist() == [2, 5]  # norm, and logreg by default
    assert MICEImputer(method="ridge").fit(frame).methods_.tolist() == [1, 4]


def test_backend_is_a_deprecated_alias(regression_table):
    with pytest.warns(FutureWarning, match="backend is deprecated"):
        old = MICEImputer(backend="linear").fit_transform(regression_table)
    np.testing.assert_array_equal(old, MICEImputer(method="linear").fit_transform(regression_table))


def test_drawn_transform_fills_new_rows_from_the_fitted_models(regression_table):
    imputer = MICEImputer(method="pmm", random_state=0).fit(regression_table)
    filled = imputer.transform(regression_table[:8])
    assert np.isin(filled[:5, 1], regression_table[5:, 1]).all()
    np.testing.assert_array_equal(filled, imputer.transform(regression_table[:8]))


def test_states_saved_before_per_column_methods_are_refused(regression_table):
    # A state of the earlier layout (value-matched donors in pool_values_)
    # stores no methods: it cannot be replayed and says so.
    state = MICEImputer(method="ridge").fit(regression_table).__getstate__()
    for key in ("methods_", "sigmas_", "match_predictions_", "match_values_", "match_offsets_"):
        del state[key]
    state["pool_values_"] = np.empty(0)
    state["pool_offsets_"] = np.zeros(3, dtype=np.int64)
    with pytest.raises(ValueError, match="malformed fitted state: 'methods_'"):
        MICEImputer.__new__(MICEImputer).__setstate__(state)


def test_ordered_categories_get_the_proportional_odds_model():
    rng = np.random.default_rng(5)
    x = rng.normal(size=300)
    grade = pd.cut(x + 0.5 * rng.normal(size=300), [-np.inf, -0.5, 0.5, np.inf],
                   labels=["low", "mid", "high"])  # ordered, in the order of x
    frame = pd.DataFrame({"x": x, "grade": grade, "kind": np.where(x > 0, "a", "b")})
    frame.loc[:59, "grade"] = None
    frame.loc[60:69, "kind"] = None
    imputer = MICEImputer(method="pmm", max_iter=3, random_state=0)
    filled = imputer.fit_transform(frame)
    assert imputer.methods_.tolist() == [3, 6, 5]
    assert filled["grade"].dtype == frame["grade"].dtype
    hidden = filled.loc[:59]
    # Drawn grades climb with x: the mean x of each imputed grade increases.
    means = hidden.groupby("grade", observed=True)["x"].mean()
    assert means.is_monotonic_increasing and len(means) == 3
    np.testing.assert_array_equal(imputer.transform(frame).loc[60:, "grade"],
                                  frame.loc[60:, "grade"])


def nhanes_like(seed: int) -> pd.DataFrame:
    """25 rows shaped like R's nhanes: age group, bmi, hypertension, cholesterol."""
    rng = np.random.default_rng(seed)
    age = rng.integers(1, 4, size=25).astype(float)
    bmi = rng.normal(26.5, 4.0, size=25)
    hyp = (rng.random(25) < 0.15 + 0.1 * age).astype(float) + 1
    chl = 120 + 25 * age + 2.5 * bmi + rng.normal(0, 25, size=25)
    return pd.DataFrame({"age": age, "bmi": bmi, "hyp": hyp, "chl": chl})


def pooled_bmi_se(frame: pd.DataFrame, seed: int) -> float:
    from norvale import analyze

    def fit(table):
        design = np.column_stack([np.ones(len(table)), table["age"], table["bmi"]])
        beta, *_ = np.linalg.lstsq(design, table["chl"], rcond=None)
        residuals = table["chl"] - design @ beta
        cov = residuals @ residuals / (len(table) - 3) * np.linalg.inv(design.T @ design)
        return beta, cov

    tables = multiple_imputations(MICEImputer(method="pmm"), frame, m=20, random_state=seed)
    return float(analyze(list(tables), fit, dfcom=22)["se"].iloc[2])


def test_pooled_error_grows_with_the_missing_share():
    # Averaged over three tables: the same rows lose bmi and chl cells in
    # nested masks, so each share contains the smaller one's gaps.
    shares = (0.0, 0.2, 0.5)
    errors = np.zeros(len(shares))
    for seed in range(3):
        full = nhanes_like(seed)
        order = np.random.default_rng(seed).permutation(25)
        for k, share in enumerate(shares):
            frame = full.copy()
            gaps = order[:int(share * 25)]
            frame.loc[gaps[::2], "bmi"] = np.nan
            frame.loc[gaps[1::2], "chl"] = np.nan
            errors[k] += pooled_bmi_se(frame, seed) / 3
    assert errors[0] < errors[1] < errors[2]


def test_a_stopped_chain_ends_at_its_next_iteration(regression_table):
    import threading

    from norvale._chained import stoppable

    event = threading.Event()
    event.set()
    with stoppable(event), pytest.raises(KeyboardInterrupt):
        MICEImputer(method="pmm").fit(regression_table)
    MICEImputer(method="pmm", max_iter=1).fit(regression_table)  # other fits are not stopped
