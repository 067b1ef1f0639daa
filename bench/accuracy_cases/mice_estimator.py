"""MICEImputer in the accuracy table: least squares, ridge and predictive
mean matching at 10 iterations.

Run directly (``python bench/accuracy_cases/mice_estimator.py``) it also
prints the NRMSE when fitted on 70 % of the rows and transforming the other
30 %, beside the mean fill of the training rows.
"""

from __future__ import annotations

import numpy as np

SETTINGS = [
    ("linear", {"backend": "linear"}),
    ("ridge", {"backend": "ridge"}),
    ("pmm", {"backend": "pmm", "random_state": 0}),
]


def _imputer(settings):
    def impute(masked: np.ndarray) -> np.ndarray:
        from norvale import MICEImputer

        return np.asarray(MICEImputer(**settings).fit_transform(masked), dtype=np.float64)

    return impute


def methods():
    return [("MICEImputer", name, _imputer(settings)) for name, settings in SETTINGS]


def _nrmse(truth, filled, hidden):
    scores = []
    for c in range(truth.shape[1]):
        if hidden[:, c].any():
            error = filled[hidden[:, c], c] - truth[hidden[:, c], c]
            scores.append(np.sqrt(np.mean(error**2)) / truth[:, c].std())
    return float(np.mean(scores))


def _split_table():
    from sklearn import datasets

    from norvale import MICEImputer

    loaders = {"iris": datasets.load_iris, "wine": datasets.load_wine,
               "diabetes": datasets.load_diabetes, "breast cancer": datasets.load_breast_cancer}
    print(f"{'table':<14} {'method':<8} {'fit_transform':>14} {'70/30':>8} {'mean 70/30':>11}")
    for table, load in loaders.items():
        truth = load().data
        rng = np.random.default_rng(0)
        masked = truth.copy()
        masked[rng.random(truth.shape) < 0.2] = np.nan
        hidden = np.isnan(masked)
        order = rng.permutation(len(truth))
        train, test = order[: int(0.7 * len(truth))], order[int(0.7 * len(truth)):]
        mean_fill = np.where(hidden[test], np.nanmean(masked[train], axis=0), masked[test])
        for name, settings in SETTINGS:
            whole = _nrmse(truth, MICEImputer(**settings).fit_transform(masked), hidden)
            split = MICEImputer(**settings).fit(masked[train]).transform(masked[test])
            print(f"{table:<14} {name:<8} {whole:>14.3f} {_nrmse(truth[test], split, hidden[test]):>8.3f} "
                  f"{_nrmse(truth[test], mean_fill, hidden[test]):>11.3f}")


if __name__ == "__main__":
    _split_table()
