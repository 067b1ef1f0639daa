"""What a MICE user steers: predictors, visit order, bounds, and the
decisions the fit takes on its own (warned and logged)."""

import pickle
import time
import warnings

import numpy as np
import pandas as pd
import pytest

from norvale import MICEImputer


@pytest.fixture(scope="module")
def skewed():
    """A positive column (volumes) strongly tied to age, missing in a third of the rows."""
    rng = np.random.default_rng(1)
    age = rng.uniform(0, 20, size=300)
    volume = np.clip(0.08 * age ** 1.6 + rng.normal(0, 2.0, size=300), 1, None)
    frame = pd.DataFrame({"age": age, "volume": volume, "height": 50 + 6 * age + rng.normal(0, 8, 300)})
    frame.loc[rng.random(300) < 0.35, "volume"] = np.nan
    return frame


@pytest.mark.parametrize("method", ["ridge", "norm"])
def test_bounds_hold_inside_every_iteration(skewed, method):
    unbounded = MICEImputer(method=method, random_state=0).fit_transform(skewed)
    assert unbounded["volume"].min() < 1  # the linear model overshoots the observed range
    imputer = MICEImputer(method=method, random_state=0, min_value={"volume": 1.0}, max_value=1e6)
    filled = imputer.fit_transform(skewed)
    assert filled["volume"].min() >= 1.0
    for iterations in (1, 2, 3):  # every iteration's imputation, not only the last
        partial = MICEImputer(method=method, random_state=0, min_value={"volume": 1.0},
                              max_iter=iterations).fit_transform(skewed)
        assert partial["volume"].min() >= 1.0
    assert imputer.transform(skewed)["volume"].min() >= 1.0


def test_bounds_are_checked(skewed):
    with pytest.raises(ValueError, match="min_value >= max_value"):
        MICEImputer(min_value=2.0, max_value=1.0).fit(skewed)
    with pytest.raises(ValueError, match=r"'min_value' should be of shape \(3,\)"):
        MICEImputer(min_value=[0.0, 1.0]).fit(skewed)


def test_an_excluded_predictor_gets_no_weight(skewed):
    imputer = MICEImputer(method="linear", predictors={"volume": ["age"]}).fit(skewed)
    # Row 1 (volume): intercept, age, volume (own), height.
    weights = imputer.coefficients_[-1, 1]
    assert weights[1] != 0 and weights[2] == 0 and weights[3] == 0
    assert imputer.predictors_.tolist() == [[0, 1, 1], [1, 0, 0], [1, 1, 0]]
    design = np.column_stack([np.ones(len(skewed)), skewed["age"]])[skewed["volume"].notna()]
    expected = np.linalg.lstsq(design, skewed["volume"].dropna(), rcond=None)[0]
    np.testing.assert_allclose(weights[:2], expected, rtol=1e-9)


def test_a_predictor_matrix_is_used_as_given(skewed):
    matrix = np.array([[0, 0, 0], [1, 0, 0], [0, 0, 0]])
    imputer = MICEImputer(method="ridge", predictors=matrix).fit(skewed)
    np.testing.assert_array_equal(imputer.predictors_, matrix)
    with pytest.raises(ValueError, match="3 x 3 matrix"):
        MICEImputer(predictors=np.ones((2, 2))).fit(skewed)


def id_table(rows: int, with_id: bool) -> pd.DataFrame:
    rng = np.random.default_rng(2)
    x = rng.normal(size=rows)
    frame = pd.DataFrame({"x": x, "y": x + rng.normal(size=rows),
                          "school": rng.choice(["a", "b", "c"], size=rows)})
    frame.loc[rng.random(rows) < 0.2, "y"] = np.nan
    if with_id:
        frame.insert(0, "pupil", [f"p{i:05d}" for i in range(rows)])
    return frame


def test_id_like_and_constant_columns_are_not_predictors():
    frame = id_table(400, with_id=True).assign(country="NO")
    with pytest.warns(UserWarning, match=r"'pupil' \(ID-like: 400 labels in 400 observed rows\), "
                                         r"'country' \(constant\)"):
        imputer = MICEImputer(method="pmm", random_state=0).fit(frame)
    assert imputer.predictors_[:, [0, 4]].sum() == 0
    events = imputer.logged_events_
    assert events[["column", "event"]].values.tolist() == [["pupil", "predictor excluded"],
                                                          ["country", "predictor excluded"]]
    assert (events["iteration"] == 0).all()


def test_an_id_column_costs_little():
    # With its 2,000 labels in the design every model would be 2,000 wide.
    start = time.perf_counter()
    MICEImputer(method="ridge").fit(id_table(2000, with_id=False))
    without = time.perf_counter() - start
    start = time.perf_counter()
    with pytest.warns(UserWarning, match="ID-like"):
        imputer = MICEImputer(method="ridge").fit(id_table(2000, with_id=True))
    with_id = time.perf_counter() - start
    assert with_id < 1.0 or with_id < 3 * without


@pytest.mark.parametrize("order, expected", [
    ("roman", [0, 1, 2]), ("arabic", [2, 1, 0]), ("ascending", [0, 2, 1]),
    ("descending", [1, 2, 0]), (["height", "volume"], [2, 1]),
])
def test_visit_sequence(skewed, order, expected):
    frame = skewed.copy()
    frame.loc[:4, "height"] = np.nan  # 5 gaps, fewer than volume's
    imputer = MICEImputer(visit_sequence=order, max_iter=2).fit(frame)
    assert imputer.visit_sequence_.tolist() == expected


def test_a_column_left_out_of_the_visit_keeps_its_start_fill(skewed):
    frame = skewed.copy()
    frame.loc[:9, "height"] = np.nan
    filled = MICEImputer(method="ridge", visit_sequence=["volume"]).fit_transform(frame)
    np.testing.assert_allclose(filled.loc[:9, "height"], frame["height"].mean(), rtol=1e-12)


def body_table(seed: int = 3) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    hgt = rng.normal(170, 10, size=200)
    wgt = 0.9 * hgt - 85 + rng.normal(0, 8, size=200)
    frame = pd.DataFrame({"hgt": hgt, "wgt": wgt, "bmi": wgt / (hgt / 100) ** 2})
    frame.loc[rng.random(200) < 0.25, "wgt"] = np.nan
    frame.loc[rng.random(200) < 0.25, "hgt"] = np.nan
    frame.loc[frame["wgt"].isna() | frame["hgt"].isna(), "bmi"] = np.nan
    return frame


def bmi(table):
    return table["wgt"] / (table["hgt"] / 100) ** 2


@pytest.mark.parametrize("method", ["pmm", "ridge"])
def test_a_passive_column_equals_its_formula_in_every_completed_table(method):
    frame = body_table()
    imputer = MICEImputer(method=method, passive={"bmi": bmi}, random_state=0)
    filled = imputer.fit_transform(frame)
    np.testing.assert_allclose(filled["bmi"], bmi(filled), rtol=1e-12)
    assert 2 not in imputer.visit_sequence_.tolist()
    again = imputer.transform(frame)
    np.testing.assert_allclose(again["bmi"], bmi(again), rtol=1e-12)


def test_a_post_delta_shifts_the_column_and_moves_its_neighbour():
    frame = body_table()
    hidden = frame["wgt"].isna()
    # BMI follows weight passively and predicts neither input, as R mice
    # advises: otherwise the delta would feed back through it every iteration.
    setup = {"method": "norm", "random_state": 0, "passive": {"bmi": bmi},
             "predictors": {"wgt": ["hgt"], "hgt": ["wgt"]}}
    plain = MICEImputer(**setup).fit_transform(frame)
    shifted = MICEImputer(**setup, post={"wgt": lambda v: v + 10.0}).fit_transform(frame)
    # Where height is observed the imputed weights move by about the delta
    # (the models are refitted on tables that moved a little too).
    alone = hidden & frame["hgt"].notna()
    shift = (shifted.loc[alone, "wgt"] - plain.loc[alone, "wgt"]).mean()
    assert shift == pytest.approx(10.0, abs=1.0)
    # Height is predicted from the shifted weights in the rows missing both.
    both = hidden & frame["hgt"].isna()
    assert shifted.loc[both, "hgt"].mean() > plain.loc[both, "hgt"].mean() + 1.0


def test_post_must_keep_one_finite_value_per_cell():
    with pytest.raises(ValueError, match=r"post\['wgt'\] must return one finite number"):
        MICEImputer(post={"wgt": lambda v: v[:1]}).fit(body_table())


def test_quickpred_picks_correlated_predictors_and_usable_cases():
    from norvale import quickpred

    rng = np.random.default_rng(4)
    x = rng.normal(size=400)
    frame = pd.DataFrame({"x": x, "y": x + 0.3 * rng.normal(size=400), "noise": rng.normal(size=400),
                          "why": np.where(x > 0, "hi", "lo")})
    frame.loc[frame["x"] > 1.0, "y"] = np.nan      # y's gaps depend on x
    frame.loc[frame["y"].isna(), "noise"] = np.nan  # noise is never usable for y
    matrix = quickpred(frame, mincor=0.2, minpuc=0.5)
    assert matrix.loc["y"].tolist() == [1, 0, 0, 1]  # x and the label, not noise
    assert matrix.loc["noise"].tolist() == [1, 0, 0, 1]  # its gaps follow x
    assert quickpred(frame, mincor=0.2, include=["noise"], exclude=["why"]).loc["y"].tolist() == [1, 0, 1, 0]
    # It is a predictor matrix MICEImputer takes as it is.
    imputer = MICEImputer(predictors=matrix.to_numpy(), max_iter=2).fit(frame)
    np.testing.assert_array_equal(imputer.predictors_, matrix.to_numpy())


@pytest.mark.parametrize("method", ["ridge", "pmm"])
def test_where_imputes_only_the_marked_cells(skewed, method):
    frame = skewed.copy()
    gaps = frame.isna().to_numpy()
    where = gaps.copy()
    where[:20] = False               # these rows' gaps stay missing
    where[200, 0] = True             # an observed age is imputed anew
    imputer = MICEImputer(method=method, random_state=0)
    filled = imputer.fit_transform(frame, where=where)
    np.testing.assert_array_equal(filled.isna().to_numpy(), gaps & ~where)
    untouched = ~where & ~gaps
    np.testing.assert_array_equal(filled.to_numpy()[untouched], frame.to_numpy()[untouched])
    assert filled.loc[200, "age"] != frame.loc[200, "age"]
    assert not hasattr(imputer, "_where")
    again = imputer.transform(frame, where=where)
    np.testing.assert_array_equal(again.isna().to_numpy(), gaps & ~where)
    with pytest.raises(ValueError, match="where must be a bool mask"):
        imputer.transform(frame, where=where[:5])


@pytest.mark.parametrize("method", ["norm", "ridge"])
def test_a_mean_column_keeps_its_start_fill_and_still_predicts(skewed, method):
    frame = skewed.copy()
    frame.loc[:9, "height"] = np.nan
    imputer = MICEImputer(method={"height": "mean", "volume": method}, random_state=0)
    filled = imputer.fit_transform(frame)
    np.testing.assert_allclose(filled.loc[:9, "height"], frame["height"].mean(), rtol=1e-12)
    assert 2 not in imputer.visit_sequence_.tolist()
    assert imputer.coefficients_[-1, 1, 3] != 0  # volume's model uses height
    np.testing.assert_allclose(imputer.transform(frame).loc[:9, "height"], frame["height"].mean(),
                               rtol=1e-12)


def test_an_empty_method_leaves_the_gaps_missing_but_still_predicts(skewed):
    frame = skewed.copy()
    frame.loc[:9, "height"] = np.nan
    imputer = MICEImputer(method={"height": "", "volume": "linear"}, random_state=0)
    filled = imputer.fit_transform(frame)
    assert filled["height"].isna().sum() == 10 and filled["volume"].notna().all()
    assert imputer.coefficients_[-1, 1, 3] != 0  # volume's model uses height
    assert imputer.transform(frame)["height"].isna().sum() == 10


@pytest.fixture(scope="module")
def curved():
    """y = x² with a label that follows the sign of x: a linear model misses both."""
    rng = np.random.default_rng(3)
    x = rng.uniform(-3, 3, size=400)
    frame = pd.DataFrame({"x": x, "y": x ** 2 + rng.normal(0, 0.2, 400),
                          "side": pd.Categorical(np.where(x > 0, "right", "left"))})
    truth = frame.copy()
    frame.loc[rng.random(400) < 0.25, "y"] = np.nan
    frame.loc[rng.random(400) < 0.25, "side"] = np.nan
    return frame, truth


def test_a_forest_column_learns_what_a_linear_model_cannot(curved):
    frame, truth = curved
    gaps = frame["y"].isna()
    imputer = MICEImputer(method={"y": "forest", "side": "forest", "x": "ridge"}, random_state=0)
    filled = imputer.fit_transform(frame)
    linear = MICEImputer(method="ridge", random_state=0).fit_transform(frame)
    error = lambda table: np.sqrt(np.mean((table.loc[gaps, "y"] - truth.loc[gaps, "y"]) ** 2))
    assert error(filled) < 0.5 * error(linear)
    # A forest's prediction is a mean of observed values: inside their range.
    assert filled["y"].between(frame["y"].min(), frame["y"].max()).all()
    labelled = frame["side"].isna()
    assert (filled.loc[labelled, "side"] == truth.loc[labelled, "side"]).mean() > 0.9
    assert [sorted(models) for models in imputer.column_models_] == [[1, 2]] * imputer.n_iter_


def test_forest_columns_replay_after_pickling(curved):
    frame, _ = curved
    imputer = MICEImputer(method={"y": "forest", "x": "linear", "side": "classifier"}, max_iter=3,
                          random_state=0).fit(frame)
    restored = pickle.loads(pickle.dumps(imputer))
    pd.testing.assert_frame_equal(restored.transform(frame), imputer.transform(frame))
    imputer.set_params(method="ridge")
    with pytest.raises(ValueError, match="fit again"):
        imputer.transform(frame)


def test_a_collinear_column_is_not_a_predictor(skewed):
    frame = skewed.assign(months=skewed["age"] * 12 + 1e-9 * np.arange(len(skewed)))
    frame.loc[::7, "months"] = np.nan
    with pytest.warns(UserWarning, match=r"'months' \(collinear with 'age' \(r = 1.0000\)\)"):
        imputer = MICEImputer(method="ridge").fit(frame)
    assert imputer.predictors_[:, 3].sum() == 0 and imputer.predictors_[3, 0] == 1
    assert imputer.logged_events_["detail"].str.startswith("collinear").sum() == 1


def test_a_column_without_gaps_is_modelled_once_and_fills_later_gaps(skewed):
    # age has no gap: fitting it at every iteration would change nothing.
    imputer = MICEImputer(method="linear", max_iter=4).fit(skewed)
    rows = imputer.coefficients_[:, 0]
    assert (rows == rows[-1]).all() and rows[-1, 2] != 0
    later = skewed.head(20).copy()
    later.loc[:4, "age"] = np.nan
    filled = imputer.transform(later)
    assert filled["age"].notna().all() and filled.loc[:4, "age"].nunique() == 5


@pytest.mark.parametrize("options, most, warned", [
    ({}, 50, True),  # the wide-table cap, said aloud
    ({"n_nearest_features": 119}, 119, False),
    ({"predictors": {"c0": ["c1"]}}, 119, False),  # a predictor choice is the user's
], ids=["capped", "nearest-given", "predictors-given"])
def test_a_wide_table_models_each_column_on_few_predictors_unless_told(options, most, warned):
    rng = np.random.default_rng(5)
    cells = rng.normal(size=(60, 1)) + rng.normal(size=(60, 120))
    cells[rng.random(cells.shape) < 0.1] = np.nan
    frame = pd.DataFrame(cells, columns=[f"c{j}" for j in range(120)])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        est = MICEImputer(method="ridge", max_iter=1, **options).fit(frame)
    said = [str(w.message) for w in caught if "predictors drawn by correlation" in str(w.message)]
    assert bool(said) == warned
    assert est.predictors_.sum(axis=1).max() == most
    assert not est.transform(frame).isna().any().any()


def test_a_table_wider_than_the_predictor_matrix_allows_is_refused_at_once():
    cells = np.ones((3, 20_001))
    cells[0, 0] = np.nan
    with pytest.raises(ValueError, match="at most 20,000 columns .* this table has 20,001"):
        MICEImputer().fit(cells)
