"""MICEImputer with its defaults on two simulated tables shaped like R mice's
``boys`` and ``popmis``, against scikit-learn's IterativeImputer.

- boys-like: 748 boys, age and growth measures (height, weight, BMI, head
  circumference, a skewed positive testicular volume missing in 70 % of the
  rows), ordered puberty stages and a region. The note counts imputed values
  outside their column's observed range (the default method, predictive mean
  matching, imputes observed values, so none; scikit-learn's default does not
  bound its predictions).
- popmis-like: 2,000 pupils in 100 schools with a unique pupil ID as text.
  The variant fits the same table without the ID column; the note gives both
  pickled model sizes (an ID-like column is excluded as a predictor, so it
  costs neither time nor space).
"""

from __future__ import annotations

import pathlib
import pickle
import sys
import warnings

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))

from bench import Case  # noqa: E402

_SIZES = {}


def boys_like(seed: int = 0):
    import pandas as pd

    rng = np.random.default_rng(seed)
    n = 748
    age = np.sort(rng.uniform(0, 21, n))
    hgt = 50 + 125 * (1 - np.exp(-age / 5.5)) + 30 * (age > 11) * (1 - np.exp(-(age - 11) / 2.5)) \
        + rng.normal(0, 4, n)
    wgt = np.exp(np.log(3.5) + 2.9 * np.log(hgt / 50) + rng.normal(0, 0.08, n))
    stage = np.clip(np.floor((age - 9.5) / 1.6 + rng.normal(0, 0.6, n)), 0, 4).astype(int)
    tv = np.clip(np.round(np.exp(0.2 + 0.65 * stage + rng.normal(0, 0.35, n))), 1, 25)
    table = pd.DataFrame({
        "age": age, "hgt": hgt, "wgt": wgt, "bmi": wgt / (hgt / 100) ** 2,
        "hc": 35 + 21 * (1 - np.exp(-age / 2.2)) + rng.normal(0, 1.2, n),
        "gen": pd.Categorical.from_codes(stage, ["G1", "G2", "G3", "G4", "G5"], ordered=True),
        "phb": pd.Categorical.from_codes(np.clip(stage + rng.integers(0, 2, n), 0, 5),
                                         ["P1", "P2", "P3", "P4", "P5", "P6"], ordered=True),
        "tv": tv,
        "reg": pd.Categorical(rng.choice(["north", "east", "west", "south", "city"], n)),
    })
    for column, share in (("hgt", 0.03), ("wgt", 0.01), ("hc", 0.06), ("reg", 0.005)):
        table.loc[rng.random(n) < share, column] = np.nan
    table.loc[table["hgt"].isna() | table["wgt"].isna(), "bmi"] = np.nan
    # Puberty is mostly unmeasured in young boys, as in the survey.
    unmeasured = (rng.random(n) < np.where(age < 9, 0.97, 0.45))
    for column in ("gen", "phb", "tv"):
        table.loc[unmeasured | (rng.random(n) < 0.05), column] = np.nan
    return table


def popmis_like(seed: int = 0, with_id: bool = True):
    import pandas as pd

    rng = np.random.default_rng(seed)
    schools, pupils = 100, 2000
    school = rng.integers(0, schools, pupils)
    texp = rng.integers(2, 26, schools)[school].astype(float)
    sex = rng.integers(0, 2, pupils)
    effect = rng.normal(0, 0.8, schools)[school]
    popular = 5 + 0.9 * sex + 0.1 * texp + effect + rng.normal(0, 0.75, pupils)
    popteach = popular + rng.normal(0, 0.8, pupils)
    table = pd.DataFrame({
        "pupil": [f"p{i:05d}" for i in range(pupils)],
        "school": pd.Categorical([f"s{s:03d}" for s in school]),
        "sex": sex.astype(float), "texp": texp,
        "popular": popular.round(1), "popteach": popteach.round(),
    })
    table.loc[rng.random(pupils) < 0.3 * (1 + sex) / 1.5, "popular"] = np.nan
    table.loc[rng.random(pupils) < 0.1, "popteach"] = np.nan
    return table if with_id else table.drop(columns="pupil")


def _numeric_codes(table):
    """The table as numbers (category codes, NaN where missing), for scikit-learn."""
    import pandas as pd

    out = table.copy()
    for column in out.columns:
        if not pd.api.types.is_numeric_dtype(out[column]):
            codes = out[column].astype("category").cat.codes.astype(float)
            out[column] = codes.where(codes >= 0)
    return out.to_numpy(dtype=float)


def _theirs(table):
    from sklearn.experimental import enable_iterative_imputer  # noqa: F401
    from sklearn.impute import IterativeImputer

    return IterativeImputer(random_state=0).fit_transform(_numeric_codes(table))


def _ours_fit(table, key: str):
    from norvale import MICEImputer

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        imputer = MICEImputer(random_state=0)
        filled = imputer.fit_transform(table)
    _SIZES[key] = len(pickle.dumps(imputer))
    return _numeric_codes(filled)


def _outside_observed_range(filled: np.ndarray) -> int:
    """Imputed numeric cells outside their column's observed range (boys-like)."""
    import pandas as pd

    table = boys_like()
    count = 0
    for j, column in enumerate(table.columns):
        if not pd.api.types.is_numeric_dtype(table[column]):
            continue
        observed, gaps = table[column].to_numpy(), table[column].isna().to_numpy()
        low, high = np.nanmin(observed), np.nanmax(observed)
        values = np.asarray(filled[gaps, j], dtype=float)
        count += int(np.sum((values < low - 1e-9) | (values > high + 1e-9)))
    return count


def _range_note(ours: np.ndarray, theirs: np.ndarray) -> str:
    return (f"imputed values outside the observed range: norvale {_outside_observed_range(ours)}, "
            f"scikit-learn {_outside_observed_range(theirs)}")


def _model_sizes() -> str:
    # Runs after the timed fits of the table with the ID column.
    _ours_fit(popmis_like(with_id=False), "without")
    return (f"pickled model {_SIZES['with'] / 1024:.0f} KiB with the ID column, "
            f"{_SIZES['without'] / 1024:.0f} KiB without")


def cases():
    return [
        Case(
            name="MICEImputer default boys-like 748x9",
            make_data=boys_like,
            ours=lambda table: _ours_fit(table, "boys"),
            theirs=_theirs,
            compare=_range_note,
        ),
        Case(
            name="MICEImputer default popmis-like 2000x6+ID",
            make_data=popmis_like,
            ours=lambda table: _ours_fit(table, "with"),
            theirs=lambda table: _theirs(table.drop(columns="pupil")),
            variants=[("without ID", lambda table: _ours_fit(table.drop(columns="pupil"), "without"))],
            profile=_model_sizes,
        ),
    ]
