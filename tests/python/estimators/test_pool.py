"""Pooling by Rubin's rules against hand-computed values, single statsmodels
analyses and numbers from R's mice 3.19 (with mitml 0.4.5 for D1)."""

import subprocess
import sys
import warnings

import numpy as np
import pandas as pd
import pytest
import statsmodels.formula.api as smf
from hypothesis import given, settings
from hypothesis import strategies as st
from scipy import stats

import norvale

ESTIMATES = [1.0, 1.2, 0.8]
VARIANCES = [0.04, 0.05, 0.06]


@pytest.fixture
def tables():
    """Four completed versions of a 10-row table that differ in three cells
    (x2 in rows 1 and 7, y in row 4), as m = 4 imputations would."""
    base = pd.DataFrame({
        "y": [-1.33, 0.85, -0.78, 0.87, 0.51, -1.37, -0.09, 2.93, 2.12, 1.47],
        "x1": [0.0, 0.3, -0.27, -0.89, -0.45, -0.99, 0.06, 1.34, -0.49, -0.62],
        "x2": [0.49, 0.51, -0.03, -1.38, -0.25, 0.2, -1.31, 0.21, -2.15, -1.6]})
    drawn = [(0.51, 0.51, 0.21), (-0.40, 1.20, 0.90), (1.10, -0.30, -0.50), (0.0, 0.9, 0.5)]
    completed = []
    for x2_row1, y_row4, x2_row7 in drawn:
        table = base.copy()
        table.loc[1, "x2"], table.loc[4, "y"], table.loc[7, "x2"] = x2_row1, y_row4, x2_row7
        completed.append(table)
    return completed


def ols(table):
    return smf.ols("y ~ x1 + x2", table).fit()


# ---- Rubin's rules ----


@pytest.mark.parametrize("dfcom, df, fmi_from_mice", [
    # qbar = 1, ubar = 0.05, b = (0 + 0.2^2 + 0.2^2) / 2 = 0.04, so
    # t = 0.05 + 4/3 0.04 = 31/300 and lambda = (16/300) / (31/300) = 16/31.
    (None, 2 / (16 / 31) ** 2, 0.60822640604389),
    # Barnard-Rubin: df_old = 2 / lambda^2, df_obs = 19/21 * 18 * (1 - 16/31).
    (18, (2 / (16 / 31) ** 2) * (19 / 21 * 18 * 15 / 31)
         / (2 / (16 / 31) ** 2 + 19 / 21 * 18 * 15 / 31), 0.65751366065539),
])
def test_scalar_pooling_by_hand(dfcom, df, fmi_from_mice):
    pooled = norvale.pool(list(zip(ESTIMATES, VARIANCES)), dfcom=dfcom, alpha=0.1)
    row = pooled.loc[0]
    riv = (4 / 3 * 0.04) / 0.05
    se = np.sqrt(31 / 300)
    half_width = stats.t.ppf(0.95, df) * se
    expected = {"estimate": 1.0, "ubar": 0.05, "b": 0.04, "t": 31 / 300, "se": se, "df": df,
                "statistic": 1 / se, "p_value": 2 * stats.t.sf(1 / se, df),
                "ci_low": 1 - half_width, "ci_high": 1 + half_width, "riv": riv,
                "lambda": 16 / 31, "fmi": (riv + 2 / (df + 3)) / (1 + riv)}
    assert list(pooled.columns) == list(expected)
    np.testing.assert_allclose(row[list(expected)].to_numpy(float), list(expected.values()),
                               rtol=1e-12)
    # mice::pool.scalar(Q, U, n = Inf) and (n = 20, k = 2), i.e. dfcom = 18.
    assert row["fmi"] == pytest.approx(fmi_from_mice, rel=1e-12)
    assert pooled.attrs == {"m": 3, "dfcom": np.inf if dfcom is None else dfcom}


def test_one_draw_is_the_single_analysis(tables):
    fit = ols(tables[0])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        pooled = norvale.pool([fit], alpha=0.1)
    np.testing.assert_allclose(pooled["estimate"], fit.params, rtol=1e-14)
    np.testing.assert_allclose(pooled["se"], fit.bse, rtol=1e-14)
    np.testing.assert_allclose(pooled["statistic"], fit.tvalues, rtol=1e-12)
    np.testing.assert_allclose(pooled["p_value"], fit.pvalues, rtol=1e-12)
    np.testing.assert_allclose(pooled[["ci_low", "ci_high"]], fit.conf_int(alpha=0.1),
                               rtol=1e-12)
    assert (pooled["df"] == fit.df_resid).all()
    assert (pooled[["b", "riv", "lambda"]] == 0).all().all()
    assert list(pooled.index) == ["Intercept", "x1", "x2"]


def test_ols_draws_pool_as_formulas_and_as_mice(tables):
    fits = [ols(table) for table in tables]
    pooled = norvale.analyze(tables, ols)
    params = np.array([fit.params for fit in fits])
    variances = np.array([fit.bse**2 for fit in fits])
    np.testing.assert_allclose(pooled["estimate"], params.mean(axis=0), rtol=1e-14)
    np.testing.assert_allclose(pooled["ubar"], variances.mean(axis=0), rtol=1e-14)
    np.testing.assert_allclose(pooled["b"], params.var(axis=0, ddof=1), rtol=1e-12)
    assert pooled.attrs["dfcom"] == 7  # the residual df of 10 rows and 3 parameters
    # summary(pool(as.mira(lapply(tables, function(d) lm(y ~ x1 + x2, d)))),
    # conf.int = TRUE) from mice 3.19 on the same four tables.
    from_mice = pd.DataFrame({
        "df": [5.29979722893427, 5.36062683956349, 5.44222022909040],
        "se": [0.401009041251818, 0.592707317217798, 0.403002849636736],
        "p_value": [0.5093212714592470, 0.0475601287864214, 0.0514518507926160],
        "ci_low": [-0.729938297671746, 0.023392317156111, -2.013287805318663],
        "ci_high": [1.29712625176986140, 3.00995990727643958, 0.00898734161564763],
        "riv": [0.0520714658621468, 0.0416672083331674, 0.0276412846820951],
        "lambda": [0.0494942288159821, 0.0400004991995874, 0.0268977950712111],
        "fmi": [0.278537359621737, 0.269648232371359, 0.257430090728614]},
        index=["Intercept", "x1", "x2"])
    pd.testing.assert_frame_equal(pooled[from_mice.columns], from_mice, rtol=1e-10)


def test_parameters_match_by_label():
    first = pd.Series([1.0, 2.0], index=["a", "b"])
    reordered = pd.Series([2.5, 1.5], index=["b", "a"])
    covariance = pd.DataFrame([[0.1, 0.0], [0.0, 0.2]], index=["b", "a"], columns=["b", "a"])
    pooled = norvale.pool([(first, np.diag([0.2, 0.1])), (reordered, covariance)])
    assert list(pooled.index) == ["a", "b"]
    np.testing.assert_allclose(pooled["estimate"], [1.25, 2.25])
    np.testing.assert_allclose(pooled["ubar"], [0.2, 0.1])
    renamed = norvale.pool([(first, np.eye(2))], names=["slope", "level"])
    assert list(renamed.index) == ["slope", "level"]


@pytest.mark.parametrize("draws, dfcom, expected", [
    # Draws that agree: no increase in variance; Student t with df_obs.
    ([(2.0, 0.5)] * 3, 10, {"b": 0.0, "riv": 0.0, "lambda": 0.0, "df": 11 / 13 * 10}),
    ([(2.0, 0.5)] * 3, None, {"riv": 0.0, "df": np.inf, "fmi": 0.0,
                              "p_value": 2 * stats.norm.sf(2 / np.sqrt(0.5))}),
    # No variance at all: the estimate is exact.
    ([(2.0, 0.0)] * 3, None, {"se": 0.0, "statistic": np.inf, "p_value": 0.0,
                              "ci_low": 2.0, "ci_high": 2.0, "riv": 0.0}),
    ([(0.0, 0.0)] * 2, 5, {"statistic": 0.0, "p_value": 1.0, "ci_low": 0.0}),
    # Between-draw variance only.
    ([(1.0, 0.0), (3.0, 0.0)], None, {"riv": np.inf, "lambda": 1.0, "fmi": 1.0, "df": 1.0}),
    ([(1.0, 0.0), (3.0, 0.0)], 5, {"df": 0.0, "p_value": 1.0, "ci_low": -np.inf,
                                   "ci_high": np.inf}),
])
def test_degenerate_draws_give_documented_values(draws, dfcom, expected):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        row = norvale.pool(draws, dfcom=dfcom).iloc[0]
    assert not row.isna().any()
    for column, value in expected.items():
        assert row[column] == pytest.approx(value, rel=1e-12), column


@settings(max_examples=60, deadline=None)
@given(draws=st.lists(st.tuples(st.floats(-1e6, 1e6), st.floats(0, 1e6)), min_size=1,
                      max_size=6),
       dfcom=st.one_of(st.none(), st.floats(0.5, 1e6)))
def test_any_draws_pool_without_nan_or_warnings(draws, dfcom):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        pooled = norvale.pool(draws, dfcom=dfcom)
    assert not pooled.isna().any().any()
    assert (pooled["df"] >= 0).all() and pooled["p_value"].between(0, 1).all()


# ---- the D1 test ----


def test_d1_of_ols_draws_matches_mice(tables):
    # D1(fits, fits0) from mice 3.19 / mitml 0.4.5, fits0 = lm(y ~ 1) on the same
    # tables: Reiter's df with dfcom = 7.
    test = norvale.wald_test([ols(table) for table in tables], names=["x1", "x2"])
    assert list(test.columns) == ["statistic", "df1", "df2", "p_value", "riv"]
    np.testing.assert_allclose(
        test.loc["D1"], [4.46101182211264, 2, 5.27861697070407, 0.073393474351654,
                         0.0351799881156733], rtol=1e-10)


@pytest.mark.parametrize("dfcom", [None, 30])
def test_d1_of_one_parameter_is_the_squared_t_statistic(dfcom):
    draws = [(np.array([1.0, e]), np.diag([0.3, v])) for e, v in
             zip([1.0, 1.2, 0.8, 1.1, 0.7, 1.3], [0.04, 0.05, 0.06, 0.05, 0.04, 0.05])]
    pooled = norvale.pool(draws, dfcom=dfcom).loc[1]
    test = norvale.wald_test(draws, names=[1], dfcom=dfcom).loc["D1"]
    assert test["statistic"] == pytest.approx(pooled["statistic"] ** 2, rel=1e-12)
    assert test["riv"] == pytest.approx(pooled["riv"], rel=1e-12)
    # F(1, df2) is the square of Student t with df2.
    assert test["p_value"] == pytest.approx(
        2 * stats.t.sf(pooled["statistic"], test["df2"]), rel=1e-10)


def test_d1_large_sample_df_by_hand():
    draws = [(np.array([1.0, 0.5]), np.eye(2) * 0.04), (np.array([1.2, 0.3]), np.eye(2) * 0.05),
             (np.array([0.8, 0.4]), np.eye(2) * 0.06), (np.array([1.1, 0.6]), np.eye(2) * 0.05)]
    test = norvale.wald_test(draws).loc["D1"]
    # Squared deviations from the means 1.025 and 0.45, over m - 1 = 3.
    ubar, b = 0.05, np.array([0.0875 / 3, 0.05 / 3])
    r = 1.25 * (b / ubar).sum() / 2
    d1 = (1.025**2 + 0.45**2) / ((1 + r) * ubar) / 2
    t = 2 * 3  # k (m - 1) > 4: Li, Raghunathan and Rubin's first formula
    df2 = 4 + (t - 4) * (1 + (1 - 2 / t) / r) ** 2
    np.testing.assert_allclose(test, [d1, 2, df2, stats.f.sf(d1, 2, df2), r], rtol=1e-12)


def test_d1_falls_back_where_reiters_df_is_undefined(tables):
    # k (m - 1) = 3: mitml's D1 gives df2 = -0.23 and a NaN p-value here.
    fits = [ols(table) for table in tables]
    with pytest.warns(UserWarning, match="Reiter's small-sample df is undefined for k = 1, m = 4"):
        test = norvale.wald_test(fits, names="x1").loc["D1"]
    assert test["df2"] == pytest.approx(8 / 10 * 7)  # capped at (dfcom + 1) / (dfcom + 3) dfcom
    assert 0 < test["p_value"] < 1


def test_d1_of_one_draw_is_the_wald_f_test(tables):
    fit = ols(tables[0])
    test = norvale.wald_test([fit], names=["x1", "x2"]).loc["D1"]
    f_test = fit.f_test("x1 = 0, x2 = 0")
    assert test["statistic"] == pytest.approx(float(np.squeeze(f_test.fvalue)), rel=1e-10)
    assert test["p_value"] == pytest.approx(float(f_test.pvalue), rel=1e-10)
    assert (test["df2"], test["riv"]) == (fit.df_resid, 0.0)


# ---- inputs ----


@pytest.mark.parametrize("results, kwargs, error, message", [
    ([], {}, ValueError, r"results is empty.*m >= 1"),
    ([(np.zeros(2), np.eye(2)), (np.zeros(3), np.eye(3))], {}, ValueError,
     "result 1 has 3 estimates, result 0 has 2"),
    ([(np.zeros(2), np.zeros((2, 3)))], {}, ValueError,
     r"result 0: covariance must be a square \(2, 2\) matrix .* got shape \(2, 3\)"),
    ([(np.zeros(2), np.eye(3))], {}, ValueError, r"square \(2, 2\) matrix for 2 estimates"),
    ([(np.zeros((2, 2)), np.eye(2))], {}, ValueError, "estimates must be 1-D"),
    ([(1.0, [0.1, 0.2])], {}, ValueError, "a scalar estimate needs a scalar variance"),
    ([(1.0, 0.1), (np.nan, 0.1)], {}, ValueError, "result 1: estimates and covariance must be "
                                                 "finite"),
    ([(1.0, -0.1)], {}, ValueError, "result 0: covariance has a negative variance"),
    ([(pd.Series([1.0], index=["a"]), np.eye(1)), (pd.Series([1.0], index=["b"]), np.eye(1))],
     {}, ValueError, "result 1 estimates other parameters than result 0: a, b"),
    ([(pd.Series([1.0, 2.0], index=["a", "b"]),
       pd.DataFrame(np.eye(2), index=["a", "c"], columns=["a", "c"]))], {}, ValueError,
     "covariance's labels differ"),
    ([1.0, 2.0], {}, TypeError, "result 0 is a float: expected a fitted statsmodels result"),
    ([("one", 0.1)], {}, TypeError, "result 0: estimates and covariance must be numbers"),
    ("ab", {}, TypeError, "results must be a list"),
    ([(1.0, 0.1)], {"alpha": 1.0}, ValueError, "alpha must be a number strictly between"),
    ([(1.0, 0.1)], {"dfcom": 0}, ValueError, "dfcom must be a positive number"),
    ([(1.0, 0.1)], {"names": ["a", "b"]}, ValueError, "names has 2 labels for 1 parameters"),
])
def test_bad_inputs_are_refused(results, kwargs, error, message):
    with pytest.raises(error, match=message):
        norvale.pool(results, **kwargs)


@pytest.mark.parametrize("names, message", [
    (["x3"], r"names: 'x3' is neither a parameter"),
    ([], "names selects no parameter"),
    (["x1", 1], "names selects a parameter twice"),
])
def test_wald_test_refuses_bad_names(tables, names, message):
    with pytest.raises(ValueError, match=message):
        norvale.wald_test([ols(tables[0])], names=names)


def test_wald_test_refuses_a_parameter_without_variance():
    with pytest.raises(ValueError, match=r"parameters \['b'\] is singular"):
        norvale.wald_test([(pd.Series([1.0, 2.0], index=["a", "b"]), np.diag([1.0, 0.0]))],
                          names="b")


def test_analyze_needs_a_callable():
    with pytest.raises(TypeError, match="fn must be callable"):
        norvale.analyze([np.zeros(3)], "mean")


def test_pooling_pairs_does_not_import_statsmodels():
    code = ("import sys, norvale; norvale.pool([(1.0, 0.1), (2.0, 0.2)]); "
            "norvale.wald_test([(1.0, 0.1), (2.0, 0.2)]); "
            "assert 'statsmodels' not in sys.modules, 'statsmodels imported'")
    subprocess.run([sys.executable, "-c", code], check=True)
