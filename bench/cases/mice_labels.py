"""MICEImputer (default method) on a table of many labels: 2,000 rows, four
correlated numeric columns and eight text columns of 60 labels each (every
label a bin of a noisy copy of the shared factor), 10 % of the cells missing,
10 iterations (the default methods: predictive mean matching and the
bootstrap multinomial model; the variant row: ridge and the one-vs-rest
classifier). The peer is scikit-learn's IterativeImputer (BayesianRidge) on
the same table with the labels ordinal-coded, the way a scikit-learn user
would feed it; its one-hot form (484 features) is far slower still.

The note gives both pickle sizes (the fitted state replayed by transform)
and the share of missing labels each side gets right."""

from __future__ import annotations

import pathlib
import pickle
import sys

import numpy as np
import pandas as pd

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))

from bench import Case  # noqa: E402

ROWS, NUMERIC, TEXT, LABELS, MAX_ITER = 2_000, 4, 8, 60, 10

_fitted = {}


def truth_and_masked() -> tuple[pd.DataFrame, pd.DataFrame]:
    rng = np.random.default_rng(0)
    factor = rng.normal(size=ROWS)
    frame = {f"x{j}": factor + 0.6 * rng.normal(size=ROWS) for j in range(NUMERIC)}
    names = np.array([f"L{k:02d}" for k in range(LABELS)], dtype=object)
    edges = np.quantile(factor, np.linspace(0, 1, LABELS + 1)[1:-1])
    for j in range(TEXT):
        codes = np.searchsorted(edges, factor + 0.3 * rng.normal(size=ROWS))
        frame[f"t{j}"] = names[codes]
    truth = pd.DataFrame(frame)
    masked = truth.copy()
    hidden = rng.random(truth.shape) < 0.1
    for j, column in enumerate(masked.columns):
        masked.loc[hidden[:, j], column] = np.nan if j < NUMERIC else None
    return truth, masked


def make_data():
    return truth_and_masked()[1]


def ours(data):
    from norvale import MICEImputer

    imputer = MICEImputer(max_iter=MAX_ITER, random_state=0)
    out = imputer.fit_transform(data)
    _fitted["imputer"] = imputer
    return label_codes(out)


def ours_ridge(data):
    from norvale import MICEImputer

    return label_codes(MICEImputer(method="ridge", max_iter=MAX_ITER).fit_transform(data))


def ordinal(data: pd.DataFrame) -> np.ndarray:
    """The text columns as label numbers (NaN where missing)."""
    out = data.iloc[:, :NUMERIC].to_numpy(dtype=float)
    codes = [data[f"t{j}"].map(lambda s: np.nan if s is None else float(s[1:])) for j in range(TEXT)]
    return np.column_stack([out, *codes])


def peer():
    from sklearn.experimental import enable_iterative_imputer  # noqa: F401
    from sklearn.impute import IterativeImputer

    return IterativeImputer(max_iter=MAX_ITER, tol=0, random_state=0)


def theirs(data):
    imputer = peer()
    out = imputer.fit_transform(ordinal(data))
    # Codes back to labels: the nearest valid one.
    out[:, NUMERIC:] = np.clip(np.round(out[:, NUMERIC:]), 0, LABELS - 1)
    return out


def label_codes(frame: pd.DataFrame) -> np.ndarray:
    return ordinal(frame)


def labels_right(out: np.ndarray) -> float:
    truth, masked = truth_and_masked()
    hidden = masked.iloc[:, NUMERIC:].isna().to_numpy()
    return float((out[:, NUMERIC:][hidden] == ordinal(truth)[:, NUMERIC:][hidden]).mean())


def compare(ours_out, theirs_out) -> str:
    return (f"labels right: norvale {labels_right(ours_out):.1%}, "
            f"sklearn {labels_right(theirs_out):.1%}")


def pickle_sizes() -> str:
    ours_size = len(pickle.dumps(_fitted["imputer"]))
    imputer = peer().fit(ordinal(make_data()))
    return (f"pickle norvale {ours_size / 2**20:.1f} MiB, "
            f"sklearn {len(pickle.dumps(imputer)) / 2**20:.2f} MiB")


def cases():
    return [Case(name=f"MICEImputer {ROWS}x{NUMERIC + TEXT}, {TEXT} cols of {LABELS} labels",
                 make_data=make_data, ours=ours, theirs=theirs, repeats=1, compare=compare,
                 profile=pickle_sizes, variants=[("method='ridge'", ours_ridge)])]
