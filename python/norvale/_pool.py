"""Pooling of analyses repeated on multiply imputed tables (Rubin's rules).

An analysis (a regression, a mean, a proportion) is run once on each of the m
completed tables; the m estimates and their within-draw covariances are then
combined into one estimate whose variance adds the spread between the draws
to the average within-draw variance. The formulas and their guards follow R's
mice (``pool``, ``D1``) and van Buuren, *Flexible Imputation of Missing Data*
(2018), sections 2.3-2.4 and 5.3, so the numbers can be checked against it.

statsmodels is never imported here: a fitted result is recognised by its
``params`` and ``cov_params``, so norvale does not need statsmodels installed.
"""

from __future__ import annotations

import numbers
import warnings

import numpy as np
import pandas as pd
from scipy import stats

_POOL_COLUMNS = ["estimate", "ubar", "b", "t", "se", "df", "statistic", "p_value",
                 "ci_low", "ci_high", "riv", "lambda", "fmi"]


class _Draws:
    """The m analyses as arrays: estimates (m, k), covariances (m, k, k), the
    parameter labels (or None) and the complete-data df the results carry."""

    def __init__(self, estimates, covariances, labels, dfcom):
        self.estimates = estimates
        self.covariances = covariances
        self.labels = labels
        self.dfcom = dfcom

    @property
    def m(self) -> int:
        return self.estimates.shape[0]

    @property
    def k(self) -> int:
        return self.estimates.shape[1]


def _is_model_result(result) -> bool:
    # A fitted statsmodels result (OLS, GLM, Logit, ...) has both; checked by
    # attribute so statsmodels is only needed by whoever fitted the result.
    return hasattr(result, "params") and callable(getattr(result, "cov_params", None))


def _read_model_result(result, draw: int):
    params = result.params
    labels = list(params.index) if isinstance(params, pd.Series) else None
    if labels is None:
        labels = getattr(getattr(result, "model", None), "exog_names", None)
    covariance = result.cov_params()
    if isinstance(covariance, pd.DataFrame):
        covariance = covariance.to_numpy()
    dfcom = getattr(result, "df_resid", None)
    estimates = np.asarray(params, dtype=float)
    return estimates, np.asarray(covariance, dtype=float), labels, dfcom


def _read_pair(result, draw: int):
    if not (isinstance(result, (tuple, list)) and len(result) == 2):
        raise TypeError(
            f"result {draw} is a {type(result).__name__}: expected a fitted statsmodels result, "
            "an (estimates, covariance) pair or an (estimate, variance) pair")
    estimates, covariance = result
    labels = list(estimates.index) if isinstance(estimates, pd.Series) else None
    if isinstance(covariance, pd.DataFrame):
        covariance = _covariance_in_order(covariance, labels, draw)
    try:
        estimates = np.asarray(estimates, dtype=float)
        covariance = np.asarray(covariance, dtype=float)
    except (TypeError, ValueError) as error:
        raise TypeError(f"result {draw}: estimates and covariance must be numbers ({error})") \
            from None
    if estimates.ndim == 0:
        if covariance.ndim != 0:
            raise ValueError(f"result {draw}: a scalar estimate needs a scalar variance, "
                             f"got shape {covariance.shape}")
        return estimates.reshape(1), covariance.reshape(1, 1), None, None
    return estimates, covariance, labels, None


def _covariance_in_order(covariance: pd.DataFrame, labels, draw: int) -> pd.DataFrame:
    """A labelled covariance reordered to the estimates' labels (unchanged when
    the estimates carry none)."""
    if labels is None:
        return covariance
    if set(covariance.index) != set(labels) or set(covariance.columns) != set(labels):
        raise ValueError(f"result {draw}: the covariance's labels differ from the "
                         f"estimates' labels {labels}")
    return covariance.loc[labels, labels]


def _check_draw(estimates, covariance, draw: int) -> None:
    if estimates.ndim != 1:
        # A multi-equation model (MNLogit) has a table of params.
        raise ValueError(f"result {draw}: estimates must be 1-D, got shape {estimates.shape}")
    if estimates.size == 0:
        raise ValueError(f"result {draw} has no estimates")
    k = estimates.shape[0]
    if covariance.shape != (k, k):
        raise ValueError(f"result {draw}: covariance must be a square ({k}, {k}) matrix for "
                         f"{k} estimates, got shape {covariance.shape}")
    if not (np.all(np.isfinite(estimates)) and np.all(np.isfinite(covariance))):
        raise ValueError(f"result {draw}: estimates and covariance must be finite (NaN or inf "
                         "found; a collinear model?)")
    if np.any(np.diag(covariance) < 0):
        raise ValueError(f"result {draw}: covariance has a negative variance on its diagonal")


def _read_results(results) -> _Draws:
    """Validates the m results and stacks them, aligning labelled parameters
    to the first draw's order."""
    if isinstance(results, (str, bytes)) or not hasattr(results, "__iter__"):
        raise TypeError(f"results must be a list of analyses, got {type(results).__name__}")
    results = list(results)
    if not results:
        raise ValueError("results is empty: pooling needs at least one analysis (m >= 1)")
    estimates, covariances, dfcoms = [], [], []
    labels = None
    for draw, result in enumerate(results):
        read = _read_model_result if _is_model_result(result) else _read_pair
        q, u, draw_labels, dfcom = read(result, draw)
        _check_draw(q, u, draw)
        if draw == 0:
            labels = draw_labels
        elif q.shape != estimates[0].shape:
            raise ValueError(f"result {draw} has {q.size} estimates, result 0 has "
                             f"{estimates[0].size}")
        elif labels is not None and draw_labels is not None and draw_labels != labels:
            q, u = _aligned(q, u, draw_labels, labels, draw)
        estimates.append(q)
        covariances.append(u)
        if dfcom is not None:
            dfcoms.append(float(dfcom))
    # Every draw has the same rows, so their residual df agree; the smallest
    # is the cautious pick should a model drop a column in one draw.
    dfcom = min(dfcoms) if dfcoms else None
    return _Draws(np.stack(estimates), np.stack(covariances), labels, dfcom)


def _aligned(q, u, draw_labels, labels, draw: int):
    if set(draw_labels) != set(labels):
        differing = sorted(map(str, set(draw_labels) ^ set(labels)))
        raise ValueError(f"result {draw} estimates other parameters than result 0: "
                         f"{', '.join(differing)}")
    order = [draw_labels.index(label) for label in labels]
    return q[order], u[np.ix_(order, order)]


def _check_dfcom(dfcom, draws: _Draws) -> float:
    """The complete-data df: the argument, else the results' residual df, else
    infinity (the large-sample df)."""
    if dfcom is None:
        dfcom = draws.dfcom if draws.dfcom is not None else np.inf
    if isinstance(dfcom, bool) or not isinstance(dfcom, numbers.Real) or not dfcom > 0:
        raise ValueError(f"dfcom must be a positive number or None, got {dfcom!r}")
    return float(dfcom)


def _check_alpha(alpha) -> float:
    if isinstance(alpha, bool) or not isinstance(alpha, numbers.Real) or not 0 < alpha < 1:
        raise ValueError(f"alpha must be a number strictly between 0 and 1, got {alpha!r}")
    return float(alpha)


def _labels(draws: _Draws, names) -> list:
    if names is None:
        return draws.labels if draws.labels is not None else list(range(draws.k))
    names = list(names)
    if len(names) != draws.k:
        raise ValueError(f"names has {len(names)} labels for {draws.k} parameters")
    return names


def _ratio(numerator, denominator, *, at_zero):
    """numerator / denominator, with ``at_zero`` where the numerator is 0 and
    inf where only the denominator is (no warnings on the way)."""
    with np.errstate(divide="ignore", invalid="ignore", over="ignore"):
        ratio = np.asarray(numerator, dtype=float) / denominator
    return np.where(numerator == 0, at_zero, ratio)


def _barnard_rubin_df(m: int, lam, dfcom: float):
    """Barnard & Rubin (1999) df, in the form of mice's ``barnard.rubin``:
    ``df_old * df_obs / (df_old + df_obs)`` with ``df_old = (m - 1) /
    lambda^2`` and ``df_obs = (dfcom + 1) / (dfcom + 3) * dfcom * (1 -
    lambda)``, multiplied through by lambda^2 so that lambda = 0 (draws that
    agree) gives ``df_obs`` instead of 0 / 0. One draw has no between-draw
    spread to estimate: its df is dfcom itself."""
    if m == 1:
        return np.full_like(lam, dfcom)
    if np.isinf(dfcom):
        with np.errstate(divide="ignore", over="ignore", under="ignore"):
            return (m - 1) / lam**2  # lambda = 0: inf, the normal distribution
    spread = (1 - lam) * (1 + dfcom) * dfcom
    # lambda = 1 (no within-draw variance) makes spread, and so df, 0.
    return (m - 1) * spread / ((dfcom + 3) * (m - 1) + lam**2 * spread)


def _t_test(estimate, se, df, alpha: float):
    """Statistic, two-sided p-value and interval bounds from Student t.

    se = 0 (an estimate without any variance) gives statistic +-inf and p = 0,
    or 0 and p = 1 for a zero estimate, and the interval [estimate, estimate];
    df = 0 (the limit of the Barnard-Rubin df as the within variance
    vanishes) gives p = 1 and an infinite interval."""
    statistic = _ratio(estimate, se, at_zero=0.0)
    safe_df = np.where(df > 0, df, 1.0)
    p_value = np.where(df > 0, 2 * stats.t.sf(np.abs(statistic), safe_df), 1.0)
    quantile = np.where(df > 0, stats.t.ppf(1 - alpha / 2, safe_df), np.inf)
    with np.errstate(invalid="ignore"):
        half_width = np.where(se == 0, 0.0, quantile * se)
    return statistic, p_value, estimate - half_width, estimate + half_width


def _rubin(draws: _Draws, dfcom: float, alpha: float) -> dict:
    m = draws.m
    estimate = draws.estimates.mean(axis=0)
    ubar = np.diagonal(draws.covariances, axis1=1, axis2=2).mean(axis=0)
    b = draws.estimates.var(axis=0, ddof=1) if m > 1 else np.zeros(draws.k)
    t = ubar + (1 + 1 / m) * b
    riv = _ratio((1 + 1 / m) * b, ubar, at_zero=0.0)
    lam = _ratio((1 + 1 / m) * b, t, at_zero=0.0)
    df = _barnard_rubin_df(m, lam, dfcom)
    # mice's fmi; riv = inf (no within variance) makes it 1.
    with np.errstate(invalid="ignore"):
        fmi = np.where(np.isinf(riv), 1.0, (riv + 2 / (df + 3)) / (1 + riv))
    se = np.sqrt(t)
    statistic, p_value, ci_low, ci_high = _t_test(estimate, se, df, alpha)
    return {"estimate": estimate, "ubar": ubar, "b": b, "t": t, "se": se, "df": df,
            "statistic": statistic, "p_value": p_value, "ci_low": ci_low,
            "ci_high": ci_high, "riv": riv, "lambda": lam, "fmi": fmi}


def pool(results, *, alpha=0.05, dfcom=None, names=None):
    """Pool analyses of multiply imputed tables by Rubin's rules.

    With m analyses, the pooled estimate is the mean ``qbar`` of the m
    estimates; its total variance ``t = ubar + (1 + 1/m) b`` adds the
    between-draw variance ``b`` (ddof 1) to the mean within-draw variance
    ``ubar``. Tests and intervals use Student t with the Barnard-Rubin (1999)
    degrees of freedom. The numbers match R's ``mice::pool``.

    Parameters
    ----------
    results : list of m analyses, one per completed table
        Each one is either a fitted statsmodels result (its ``params``,
        ``cov_params()`` and ``df_resid`` are used), an ``(estimates,
        covariance)`` pair (1-D array or Series of k values, (k, k) array or
        DataFrame) or an ``(estimate, variance)`` pair of scalars (the mean or
        proportion of a column, say). Labelled parameters (a Series, a
        statsmodels formula) are matched by label across the draws.
    alpha : float, default=0.05
        The intervals cover ``1 - alpha``.
    dfcom : float, default=None
        Degrees of freedom of the analysis on a table without missing cells
        (n - p for a regression). None takes the residual df of statsmodels
        results, and infinity (Rubin's large-sample df ``(m - 1) / lambda^2``)
        for pairs.
    names : sequence, default=None
        Row labels of the result, in parameter order; by default the labels
        the results carry, else 0 .. k - 1.

    Returns
    -------
    pooled : DataFrame of shape (k, 13)
        One row per parameter, columns:

        - ``estimate``, ``ubar`` (within-draw variance), ``b`` (between-draw
          variance), ``t`` (total variance), ``se`` (its square root);
        - ``df``, ``statistic`` (estimate / se), ``p_value`` (two-sided, of
          the parameter being 0), ``ci_low``, ``ci_high``;
        - ``riv`` (relative increase in variance ``(1 + 1/m) b / ubar``),
          ``lambda`` (share of ``t`` due to the missing cells ``(1 + 1/m) b /
          t``) and ``fmi`` (fraction of missing information, ``(riv + 2 /
          (df + 3)) / (1 + riv)`` as mice computes it).

        ``pooled.attrs`` holds ``m`` and the ``dfcom`` used.

    Notes
    -----
    The df is mice's (version 3.19): ``df_old = (m - 1) / lambda^2``,
    ``df_obs = (dfcom + 1) / (dfcom + 3) * dfcom * (1 - lambda)`` and
    ``df = df_old * df_obs / (df_old + df_obs)``, or ``df_old`` alone for an
    infinite dfcom.

    Degenerate draws give these values, never NaN or a warning:

    - m = 1: ``b = 0`` and ``df = dfcom``, so the row is the single analysis.
    - ``b = 0`` with m > 1: ``riv = lambda = 0`` and ``df = df_obs``
      (infinite for an infinite dfcom: the normal distribution).
    - ``ubar = 0 < b``: ``riv = inf``, ``lambda = fmi = 1``; df is m - 1
      for an infinite dfcom and 0 otherwise, where ``p_value = 1`` and the
      interval is infinite (the limit of Student t as df goes to 0).
    - ``t = 0`` (no variance at all): ``statistic = +-inf`` and
      ``p_value = 0``, or 0 and 1 for a zero estimate; the interval is the
      estimate alone.

    References
    ----------
    Rubin (1987), *Multiple Imputation for Nonresponse in Surveys*; Barnard
    and Rubin (1999), Biometrika 86(4); van Buuren (2018), *Flexible
    Imputation of Missing Data*, 2nd ed., sections 2.3-2.4.

    Examples
    --------
    >>> import norvale
    >>> pooled = norvale.pool([(1.0, 0.04), (1.2, 0.05), (0.8, 0.06)])
    >>> pooled.loc[0, ["estimate", "ubar", "b", "t"]].round(4).tolist()
    [1.0, 0.05, 0.04, 0.1033]
    """
    draws = _read_results(results)
    alpha = _check_alpha(alpha)
    dfcom = _check_dfcom(dfcom, draws)
    pooled = pd.DataFrame(_rubin(draws, dfcom, alpha), index=_labels(draws, names),
                          columns=_POOL_COLUMNS)
    pooled.attrs.update(m=draws.m, dfcom=dfcom)
    return pooled


def _tested_positions(labels: list, names) -> list:
    """Positions of the tested parameters: each item of ``names`` is a label
    of the results, else an integer position."""
    if names is None:
        return list(range(len(labels)))
    if isinstance(names, (str, numbers.Integral)):
        names = [names]
    positions = []
    for name in names:
        if name in labels:
            positions.append(labels.index(name))
        elif isinstance(name, numbers.Integral) and -len(labels) <= name < len(labels):
            positions.append(int(name) % len(labels))
        else:
            raise ValueError(f"names: {name!r} is neither a parameter ({labels}) nor a "
                             "position among them")
    if not positions:
        raise ValueError("names selects no parameter to test")
    if len(set(positions)) != len(positions):
        raise ValueError(f"names selects a parameter twice: {list(names)}")
    return positions


def _lrr_df(k: int, m: int, r: float) -> float:
    """Li, Raghunathan & Rubin (1991) denominator df, as mitml's D1 without a
    complete-data df; r = 0 (draws that agree) gives inf."""
    if r == 0:
        return np.inf
    t = k * (m - 1)
    if t > 4:
        return 4 + (t - 4) * (1 + (1 - 2 / t) / r) ** 2
    return t * (1 + 1 / k) * (1 + 1 / r) ** 2 / 2


def _reiter_df(k: int, m: int, r: float, dfcom: float) -> float:
    """Reiter (2007) small-sample denominator df, term by term as mitml's D1
    (which mice's D1 calls with the model's residual df)."""
    t = k * (m - 1)
    a = r * t / (t - 2)
    vstar = (dfcom + 1) / (dfcom + 3) * dfcom
    c0 = 1 / (t - 4)
    c1 = vstar - 2 * (1 + a)
    c2 = vstar - 4 * (1 + a)
    z = (1 / c2 + c0 * (a**2 * c1 / ((1 + a) ** 2 * c2))
         + c0 * (8 * a**2 * c1 / ((1 + a) * c2**2) + 4 * a**2 / ((1 + a) * c2))
         + c0 * (4 * a**2 / (c2 * c1) + 16 * a**2 * c1 / c2**3)
         + c0 * (8 * a**2 / c2**2))
    return 4 + 1 / z


def _d1_df(k: int, m: int, r: float, dfcom: float) -> float:
    if m == 1:
        return dfcom
    if np.isinf(dfcom):
        return _lrr_df(k, m, r)
    if k * (m - 1) > 4:
        with np.errstate(divide="ignore", invalid="ignore"):
            df = _reiter_df(k, m, r, dfcom)
        if np.isfinite(df) and df > 0:
            return float(df)
    # Reiter's expansion has a pole at k (m - 1) = 4 (where mitml returns 4
    # whatever the data) and goes negative below it, or when r is large
    # against dfcom. The large-sample df, capped at the complete-data df that
    # Reiter's df reaches when the draws agree, is the usable answer there.
    complete = (dfcom + 1) / (dfcom + 3) * dfcom
    warnings.warn(f"wald_test: Reiter's small-sample df is undefined for k = {k}, m = {m}, "
                  f"dfcom = {dfcom:g}; using Li, Raghunathan and Rubin's large-sample df, "
                  f"capped at {complete:g}", UserWarning, stacklevel=3)
    return min(_lrr_df(k, m, r), complete)


def wald_test(results, *, names=None, dfcom=None):
    """Test that several pooled parameters are all zero (the D1 statistic).

    The multi-parameter Wald test of Li, Raghunathan and Rubin (1991) on the
    analyses of m imputed tables, as R's ``mice::D1`` (through
    ``mitml::testModels``): with ``qbar`` the pooled estimates of the k tested
    parameters, ``ubar`` and ``B`` their mean within-draw and between-draw
    covariances,

    ``r = (1 + 1/m) tr(B ubar^-1) / k`` and
    ``D1 = qbar' ((1 + r) ubar)^-1 qbar / k``,

    referred to an F distribution with k and ``df2`` degrees of freedom.

    Parameters
    ----------
    results : list of m analyses
        As for :func:`pool`.
    names : label, int or sequence of them, default=None
        The tested parameters, by label or by position; None tests all of
        them (mind the intercept of a regression).
    dfcom : float, default=None
        Complete-data degrees of freedom, as for :func:`pool` (the residual
        df of statsmodels results, else infinity).

    Returns
    -------
    test : DataFrame of one row, index ``["D1"]``
        Columns ``statistic`` (D1), ``df1`` (k), ``df2``, ``p_value`` and
        ``riv`` (r, the average relative increase in variance).

    Raises
    ------
    ValueError
        When the mean within-draw covariance of the tested parameters is
        singular (a parameter without variance), besides the input checks of
        :func:`pool`.

    Notes
    -----
    ``df2`` follows mice's D1: Reiter's (2007) small-sample df for a finite
    dfcom (so for statsmodels results), Li, Raghunathan and Rubin's for an
    infinite one (``4 + (t - 4) (1 + (1 - 2/t) / r)^2`` for ``t = k (m - 1)
    > 4``, else ``t (1 + 1/k) (1 + 1/r)^2 / 2``). Reiter's df needs t > 4 and
    a dfcom large against r; outside that (as for k = 1 with m = 5) it is
    undefined, and the large-sample df capped at ``(dfcom + 1) / (dfcom + 3)
    dfcom`` is used with a ``UserWarning`` (mice returns 4 at t = 4 and a
    negative df below). An infinite df2 (r = 0, or m = 1 with
    no dfcom) refers ``k D1`` to chi-square with k df. m = 1 is the Wald
    F test of the single analysis, with ``df2 = dfcom``.

    For k = 1, D1 is the square of :func:`pool`'s ``statistic``.

    References
    ----------
    Li, Raghunathan and Rubin (1991), JASA 86(416); Reiter (2007),
    Biometrika 94(2); van Buuren (2018), *Flexible Imputation of Missing
    Data*, 2nd ed., section 5.3.

    Examples
    --------
    >>> import numpy as np
    >>> import norvale
    >>> draws = [(np.array([1.0, 0.5]), np.eye(2) * 0.04),
    ...          (np.array([1.2, 0.3]), np.eye(2) * 0.05),
    ...          (np.array([0.8, 0.4]), np.eye(2) * 0.06)]
    >>> test = norvale.wald_test(draws)
    >>> test[["statistic", "df1"]].round(3).iloc[0].tolist()
    [6.96, 2.0]
    """
    draws = _read_results(results)
    dfcom = _check_dfcom(dfcom, draws)
    labels = draws.labels if draws.labels is not None else list(range(draws.k))
    tested = _tested_positions(labels, names)
    m, k = draws.m, len(tested)
    estimates = draws.estimates[:, tested]
    qbar = estimates.mean(axis=0)
    ubar = draws.covariances[:, tested][:, :, tested].mean(axis=0)
    between = np.cov(estimates, rowvar=False, ddof=1).reshape(k, k) if m > 1 else np.zeros((k, k))
    try:
        ubar_inverse = np.linalg.inv(ubar)
    except np.linalg.LinAlgError:
        raise ValueError("wald_test: the mean within-draw covariance of the tested "
                         f"parameters {[labels[i] for i in tested]} is singular") from None
    # tr(B ubar^-1) >= 0 for covariances; the clamp drops rounding below 0.
    r = max((1 + 1 / m) * np.trace(between @ ubar_inverse) / k, 0.0)
    statistic = float(qbar @ ubar_inverse @ qbar) / ((1 + r) * k)
    df2 = _d1_df(k, m, r, dfcom)
    if np.isinf(df2):
        p_value = stats.chi2.sf(statistic * k, k)
    else:
        p_value = stats.f.sf(statistic, k, df2)
    return pd.DataFrame({"statistic": [statistic], "df1": [float(k)], "df2": [float(df2)],
                         "p_value": [float(p_value)], "riv": [float(r)]}, index=["D1"])


def analyze(tables, fn, **pool_kwargs):
    """Run one analysis on every completed table and pool the results.

    Parameters
    ----------
    tables : list of tables
        The m completed tables, e.g. from :func:`multiple_imputations`.
    fn : callable
        ``fn(table)`` returns a fitted statsmodels result, an ``(estimates,
        covariance)`` pair or an ``(estimate, variance)`` pair (see
        :func:`pool`).
    **pool_kwargs
        ``alpha``, ``dfcom`` and ``names``, passed to :func:`pool`.

    Returns
    -------
    pooled : DataFrame
        :func:`pool` of the m results.

    Examples
    --------
    >>> import numpy as np
    >>> import norvale
    >>> tables = [np.array([1.0, 2.0, 3.0]), np.array([1.0, 2.0, 4.0])]
    >>> def mean_and_variance(column):
    ...     return column.mean(), column.var(ddof=1) / column.size
    >>> norvale.analyze(tables, mean_and_variance)["estimate"].round(4).tolist()
    [2.1667]
    """
    if not callable(fn):
        raise TypeError(f"fn must be callable, got {type(fn).__name__}")
    return pool([fn(table) for table in tables], **pool_kwargs)
