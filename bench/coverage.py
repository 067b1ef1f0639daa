"""Do multiple imputations give confidence intervals that cover?

Simulations in the style of van Buuren's Flexible Imputation of Missing Data
(chapters 2-3): many replications of a small table with values missing at
random, each imputed m times, analysed per completed table and pooled with
Rubin's rules (Barnard-Rubin degrees of freedom). A method is proper when
its 95 % intervals cover the true value in about 95 % of the replications.

- numeric design: n = 200, x ~ N(0, 1), y = 1 + 0.5 x + e, auxiliaries
  z1 = y + N(0, 1) and z2 = x + N(0, 1); y missing depending on z1 (about
  40 %), x depending on z2 (about 20 %). Estimands: the OLS slope of y on x
  (0.5) and the mean of y (1.0).
- binary design: n = 300, x ~ N(0, 1), b ~ Bernoulli(logistic(x - 0.5)),
  z = x + N(0, 1); b missing depending on z (about 40 %). Estimands: the
  log-odds slope of b on x (1.0) and P(b = 1).

Cells: bias / coverage / mean interval width; "between" is the mean share
of the total variance that comes from the differences between draws (λ).
R's mice runs the same tables when Rscript and the mice package are there.

    python bench/coverage.py [REPLICATIONS] [M]
"""

from __future__ import annotations

import shutil
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np

REPLICATIONS, M = 500, 5


def numeric_table(rng, n=200):
    x = rng.normal(size=n)
    y = 1 + 0.5 * x + rng.normal(size=n)
    z1, z2 = y + rng.normal(size=n), x + rng.normal(size=n)
    X = np.column_stack([x, y, z1, z2])
    X[rng.random(n) < 1 / (1 + np.exp(-(-1.5 + z1))), 1] = np.nan
    X[rng.random(n) < 1 / (1 + np.exp(-(-1.8 + 0.8 * z2))), 0] = np.nan
    return X


def binary_table(rng, n=300):
    x = rng.normal(size=n)
    b = (rng.random(n) < 1 / (1 + np.exp(-(x - 0.5)))).astype(float)
    z = x + rng.normal(size=n)
    X = np.column_stack([b, x, z])
    X[rng.random(n) < 1 / (1 + np.exp(-(-0.5 + 0.6 * z))), 0] = np.nan
    return X


def numeric_estimates(table):
    x, y = table[:, 0], table[:, 1]
    design = np.column_stack([np.ones(len(x)), x])
    beta = np.linalg.lstsq(design, y, rcond=None)[0]
    residuals = y - design @ beta
    cov = residuals @ residuals / (len(x) - 2) * np.linalg.inv(design.T @ design)
    return [(beta[1], cov[1, 1]), (y.mean(), y.var(ddof=1) / len(y))]


def binary_estimates(table):
    import statsmodels.api as sm

    b, x = table[:, 0], table[:, 1]
    fit = sm.Logit(b, sm.add_constant(x)).fit(disp=0)
    p = b.mean()
    return [(fit.params[1], fit.cov_params()[1, 1]), (p, p * (1 - p) / len(b))]


DESIGNS = {
    "numeric": (numeric_table, numeric_estimates, ("slope", "mean of y"), (0.5, 1.0), 198),
    "binary": (binary_table, binary_estimates, ("log-odds slope", "P(b = 1)"), (1.0, None), 298),
}


def truth_of_binary_share():
    # P(b = 1) = E[logistic(x - 0.5)], x ~ N(0, 1), by quadrature.
    nodes, weights = np.polynomial.hermite_e.hermegauss(80)
    return float(weights @ (1 / (1 + np.exp(-(nodes - 0.5)))) / weights.sum())


def tables_of(design: str, replications: int):
    make = DESIGNS[design][0]
    rng = np.random.default_rng(20261213)
    return [make(rng) for _ in range(replications)]


def score(pooled_rows, truths):
    """bias, coverage, width, between-share per estimand from pooled DataFrames."""
    out = []
    for k, truth in enumerate(truths):
        rows = [frame.iloc[k] for frame in pooled_rows]
        estimate = np.array([r["estimate"] for r in rows])
        low, high = np.array([r["ci_low"] for r in rows]), np.array([r["ci_high"] for r in rows])
        out.append((np.mean(estimate - truth), np.mean((low <= truth) & (truth <= high)),
                    np.mean(high - low), np.mean([r["lambda"] for r in rows])))
    return out


def run_ours(design: str, method: str, tables, m: int):
    import pandas as pd

    import norvale

    _, analyse, _, _, dfcom = DESIGNS[design]
    categorical = [0] if design == "binary" else None
    template = norvale.MICEImputer(method=method, max_iter=10, categorical_features=categorical)
    pooled = []
    for r, table in enumerate(tables):
        draws = norvale.multiple_imputations(template, table, m=m, random_state=r)
        per_draw = [analyse(np.asarray(t, dtype=float)) for t in draws]
        frames = [norvale.pool([d[k] for d in per_draw], dfcom=dfcom) for k in range(2)]
        pooled.append(pd.concat(frames, ignore_index=True))
    return pooled


R_SCRIPT = r"""
suppressMessages(library(mice))
args <- commandArgs(TRUE)
data <- read.csv(args[1]); design <- args[2]; method <- args[3]; m <- as.integer(args[4])
out <- NULL
for (r in unique(data$rep)) {
  d <- data[data$rep == r, setdiff(names(data), "rep")]
  if (design == "binary") d$b <- factor(d$b)
  imp <- mice(d, m = m, maxit = 10, method = method, printFlag = FALSE, seed = r + 1)
  if (design == "numeric") {
    fit <- with(imp, lm(y ~ x)); s1 <- summary(pool(fit), conf.int = TRUE)[2, ]
    p1 <- pool(fit)$pooled[2, ]
    ybar <- with(imp, lm(y ~ 1)); s2 <- summary(pool(ybar), conf.int = TRUE)[1, ]
    p2 <- pool(ybar)$pooled[1, ]
  } else {
    fit <- with(imp, glm(b ~ x, family = binomial)); s1 <- summary(pool(fit), conf.int = TRUE)[2, ]
    p1 <- pool(fit)$pooled[2, ]
    share <- with(imp, lm(as.numeric(b == "1") ~ 1)); s2 <- summary(pool(share), conf.int = TRUE)[1, ]
    p2 <- pool(share)$pooled[1, ]
  }
  out <- rbind(out, data.frame(k = 1:2, estimate = c(s1$estimate, s2$estimate),
                               low = c(s1[["2.5 %"]], s2[["2.5 %"]]), high = c(s1[["97.5 %"]], s2[["97.5 %"]]),
                               lambda = c(p1$lambda, p2$lambda)))
}
write.csv(out, args[5], row.names = FALSE)
"""


def run_r(design: str, method: str, tables, m: int):
    import pandas as pd

    names = {"numeric": ["x", "y", "z1", "z2"], "binary": ["b", "x", "z"]}[design]
    with tempfile.TemporaryDirectory() as folder:
        frames = [pd.DataFrame(t, columns=names).assign(rep=r) for r, t in enumerate(tables)]
        pd.concat(frames).to_csv(f"{folder}/in.csv", index=False, na_rep="NA")
        with open(f"{folder}/run.R", "w") as script:
            script.write(R_SCRIPT)
        subprocess.run(["Rscript", f"{folder}/run.R", f"{folder}/in.csv", design, method,
                        str(m), f"{folder}/out.csv"], check=True, capture_output=True)
        out = pd.read_csv(f"{folder}/out.csv")
    rows = []
    for start in range(0, len(out), 2):
        part = out.iloc[start:start + 2].rename(columns={"low": "ci_low", "high": "ci_high"})
        rows.append(part.reset_index(drop=True))
    return rows


def r_available() -> bool:
    if not shutil.which("Rscript"):
        return False
    return subprocess.run(["Rscript", "-e", "library(mice)"], capture_output=True).returncode == 0


def main(replications: int, m: int) -> None:
    warnings.simplefilter("ignore")
    DESIGNS["binary"] = DESIGNS["binary"][:3] + ((1.0, truth_of_binary_share()),) + DESIGNS["binary"][4:]
    runs = [("numeric", "norvale", "norm"), ("numeric", "norvale", "pmm"),
            ("binary", "norvale", "pmm")]
    if r_available():
        runs += [("numeric", "R mice", "norm"), ("numeric", "R mice", "pmm"),
                 ("binary", "R mice", "logreg")]
    print(f"Coverage of 95 % intervals, {replications} replications, m = {m}: "
          "bias / coverage / width per estimand, mean share of variance between draws")
    print(f"{'design':8} {'side':8} {'method':7} {'estimand 1':>24} {'estimand 2':>24} "
          f"{'between':>8} {'s/rep':>7}")
    for design, side, method in runs:
        tables = tables_of(design, replications)
        start = time.perf_counter()
        pooled = (run_ours if side == "norvale" else run_r)(design, method, tables, m)
        seconds = (time.perf_counter() - start) / replications
        cells = score(pooled, DESIGNS[design][3])
        text = [f"{b:+.3f}/{c:.3f}/{w:.3f}" for b, c, w, _ in cells]
        print(f"{design:8} {side:8} {method:7} {text[0]:>24} {text[1]:>24} "
              f"{np.mean([s for *_, s in cells]):8.3f} {seconds:7.3f}")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else REPLICATIONS,
         int(sys.argv[2]) if len(sys.argv) > 2 else M)
