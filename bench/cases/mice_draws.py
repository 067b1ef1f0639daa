"""Proper draws of multiple imputation against their peers, on 20,000 x 20
correlated columns with 10 % of the cells missing and 10 iterations:

- m = 5 predictive-mean-matching draws against scikit-learn's
  IterativeImputer(sample_posterior=True) run five times with other seeds;
- m = 20 against R's mice (pmm) when Rscript and the mice package are there.
"""

from __future__ import annotations

import pathlib
import shutil
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))

from bench import Case  # noqa: E402

ROWS, COLS, MAX_ITER = 20_000, 20, 10


def correlated() -> np.ndarray:
    rng = np.random.default_rng(0)
    factor = rng.normal(size=(ROWS, 1))
    data = factor + 0.7 * rng.normal(size=(ROWS, COLS))
    data[rng.random(data.shape) < 0.1] = np.nan
    return data


def ours(m: int):
    def run(data):
        import norvale

        draws = norvale.multiple_imputations(norvale.MICEImputer(method="pmm", max_iter=MAX_ITER),
                                             data, m=m, random_state=0)
        return draws[0]

    return run


def sklearn_posterior(data):
    from sklearn.experimental import enable_iterative_imputer  # noqa: F401
    from sklearn.impute import IterativeImputer

    tables = [IterativeImputer(sample_posterior=True, max_iter=MAX_ITER, tol=0,
                               random_state=seed).fit_transform(data) for seed in range(5)]
    return tables[0]


R_MICE = """
suppressMessages(library(mice))
args <- commandArgs(TRUE)
data <- read.csv(args[1])
imp <- mice(data, m = as.integer(args[2]), maxit = as.integer(args[3]), method = "pmm",
            printFlag = FALSE, seed = 1)
write.csv(complete(imp, 1), args[4], row.names = FALSE)
"""


def r_mice(m: int):
    def run(data):
        import pandas as pd

        with tempfile.TemporaryDirectory() as folder:
            pd.DataFrame(data).to_csv(f"{folder}/in.csv", index=False, na_rep="NA")
            with open(f"{folder}/run.R", "w") as script:
                script.write(R_MICE)
            subprocess.run(["Rscript", f"{folder}/run.R", f"{folder}/in.csv", str(m),
                            str(MAX_ITER), f"{folder}/out.csv"], check=True, capture_output=True)
            return pd.read_csv(f"{folder}/out.csv").to_numpy()

    return run


def r_mice_available() -> bool:
    return bool(shutil.which("Rscript")) and subprocess.run(
        ["Rscript", "-e", "library(mice)"], capture_output=True).returncode == 0


def cases():
    out = [Case(name=f"MICE draws pmm m=5 {ROWS}x{COLS} vs sklearn sample_posterior x5",
                make_data=correlated, ours=ours(5), theirs=sklearn_posterior, repeats=1)]
    if r_mice_available():
        out.append(Case(name=f"MICE draws pmm m=20 {ROWS}x{COLS} vs R mice pmm",
                        make_data=correlated, ours=ours(20), theirs=r_mice(20), repeats=1))
    return out
