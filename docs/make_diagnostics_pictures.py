"""Make the two pictures of the README's Diagnostics section.

Run from the repository root, inside the build environment:

    dev/env run .venv/bin/python docs/make_diagnostics_pictures.py

The iris table ships with scikit-learn. A fifth of the cells of three columns
(two measurements and the species label) is masked with a fixed seed, then
imputed five times by predictive mean matching.
"""

from pathlib import Path

import numpy as np
from sklearn.datasets import load_iris

import norvale
from norvale.diagnostics import plot_convergence, plot_distributions

HERE = Path(__file__).resolve().parent
MASKED = ["sepal length (cm)", "petal width (cm)", "species"]


def masked_iris(share=0.2, seed=7):
    iris = load_iris(as_frame=True)
    table = iris.frame.drop(columns="target")
    table["species"] = iris.target_names[iris.target].astype(object)
    rng = np.random.default_rng(seed)
    for name in MASKED:
        table.loc[rng.random(len(table)) < share, name] = np.nan
    return table


def main():
    table = masked_iris()
    draws = norvale.multiple_imputations(
        norvale.MICEImputer(method="pmm", max_iter=10), table, m=5, random_state=0)
    plot_convergence(draws).savefig(HERE / "convergence.png", dpi=72)
    plot_distributions(draws.estimators[0], table, draws[0]).savefig(
        HERE / "distributions.png", dpi=72)


if __name__ == "__main__":
    main()
