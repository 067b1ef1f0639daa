"""norvale.ampute: missingness simulated as R's mice::ampute does."""

import numpy as np
import pandas as pd
import pytest
import statsmodels.api as sm

import norvale

N_ROWS = 10_000


@pytest.fixture(scope="module")
def independent():
    # Independent columns: under MAR the chance that column 0 goes missing
    # then has nothing to do with column 0's own values.
    return np.random.default_rng(1).normal(size=(N_ROWS, 3))


def _incomplete_share(mask):
    return np.asarray(mask).any(axis=1).mean()


@pytest.mark.parametrize("mechanism", ["MCAR", "MAR", "MNAR"])
@pytest.mark.parametrize("prop", [0.2, 0.5, 0.8])
def test_share_of_incomplete_rows_matches_prop(independent, mechanism, prop):
    _, mask = norvale.ampute(independent, prop, mechanism=mechanism, random_state=0)
    assert abs(_incomplete_share(mask) - prop) < 0.02


@pytest.mark.parametrize("mechanism", ["MCAR", "MAR", "MNAR"])
def test_bycases_false_sets_the_share_of_cells(independent, mechanism):
    patterns = [[0, 1, 1], [0, 0, 1]]        # one and two cells per incomplete row
    _, mask = norvale.ampute(independent, 0.25, mechanism=mechanism, patterns=patterns,
                             bycases=False, random_state=0)
    assert abs(mask.mean() - 0.25) < 0.02


def _z_scores_of_missing_column_0(X, mask):
    # Logistic regression of "column 0 went missing" on the true values.
    fit = sm.Logit(mask[:, 0].astype(float), sm.add_constant(X)).fit(disp=0)
    return fit.tvalues[1:]


@pytest.mark.parametrize("mechanism, depends_on", [
    ("MCAR", []),
    ("MAR", [1, 2]),     # the variables the pattern keeps
    ("MNAR", [0]),       # the variable it makes missing
])
def test_missingness_depends_on_the_mechanisms_variables(independent, mechanism, depends_on):
    _, mask = norvale.ampute(independent, 0.5, mechanism=mechanism, random_state=0)
    z = _z_scores_of_missing_column_0(independent, mask)
    strong = np.isin(np.arange(3), depends_on)
    assert (z[strong] > 10).all(), z          # RIGHT: high scores go missing
    assert (np.abs(z[~strong]) < 4).all(), z


def test_patterns_and_freq_are_respected(independent):
    patterns = np.array([[0, 1, 1], [1, 0, 0], [0, 1, 0]])
    freq = [0.2, 0.5, 0.3]
    amputed, mask = norvale.ampute(independent, 0.6, patterns=patterns, freq=freq, random_state=0)
    incomplete = mask[mask.any(axis=1)]
    # Every incomplete row has exactly the zeros of one pattern.
    matches = (incomplete[:, None, :] == (patterns == 0)[None, :, :]).all(axis=2)
    assert (matches.sum(axis=1) == 1).all()
    assert np.allclose(matches.mean(axis=0), freq, atol=0.02)
    assert np.array_equal(np.isnan(amputed), mask)
    assert np.array_equal(amputed[~mask], independent[~mask])


@pytest.mark.parametrize("kind, statistic, direction", [
    ("RIGHT", lambda x: x, 1),
    ("LEFT", lambda x: x, -1),
    ("MID", np.abs, -1),
    ("TAIL", np.abs, 1),
])
def test_type_chooses_which_scores_are_amputed(independent, kind, statistic, direction):
    # Column 0 goes missing depending on column 1 alone.
    _, mask = norvale.ampute(independent, 0.5, patterns=[[0, 1, 1]], weights=[[0, 1, 0]],
                             type=kind, random_state=0)
    driver = statistic(independent[:, 1])
    gap = driver[mask[:, 0]].mean() - driver[~mask[:, 0]].mean()
    assert direction * gap > 0.3


def test_types_may_differ_per_pattern(independent):
    _, mask = norvale.ampute(independent[:, :2], 0.5, type=["LEFT", "RIGHT"], random_state=0)
    # Column 0 goes where column 1 is low, column 1 where column 0 is high.
    assert independent[mask[:, 0], 1].mean() < -0.3
    assert independent[mask[:, 1], 0].mean() > 0.3


def test_dataframe_keeps_index_columns_and_dtypes():
    rng = np.random.default_rng(0)
    n = 400
    frame = pd.DataFrame({
        "age": rng.integers(20, 80, n),
        "income": rng.normal(50, 10, n),
        "score": pd.array(rng.integers(0, 10, n), dtype="Int64"),
        "city": pd.Categorical(rng.choice(["Oslo", "Bergen"], n)),
        "name": pd.array(rng.choice(["a", "b", "c"], n), dtype="string"),
    }, index=pd.date_range("2024-01-01", periods=n, name="day"))
    amputed, mask = norvale.ampute(frame, 0.5, random_state=0)

    assert amputed.index.equals(frame.index) and mask.index.equals(frame.index)
    assert list(amputed.columns) == list(frame.columns) == list(mask.columns)
    assert amputed.dtypes.to_dict() == {"age": "float64", "income": "float64", "score": "Int64",
                                        "city": frame["city"].dtype, "name": "string"}
    assert mask.dtypes.eq(bool).all()
    assert amputed.isna().equals(mask)
    assert mask.any().all()                   # labels go missing too
    kept = ~mask.to_numpy()
    assert (amputed.astype(object).to_numpy()[kept] == frame.astype(object).to_numpy()[kept]).all()


def test_labels_carry_no_weight():
    # Under MAR the pattern hiding "x" keeps only a label: nothing numeric to
    # weigh, so it falls back to MCAR and says so.
    frame = pd.DataFrame({"x": np.arange(100.0), "label": ["a", "b"] * 50})
    with pytest.warns(UserWarning, match="scores of pattern 0 are all equal"):
        amputed, mask = norvale.ampute(frame, 0.5, random_state=0)
    assert mask.to_numpy().any(axis=0).all()
    with pytest.raises(ValueError, match="column 'label' is not numeric"):
        norvale.ampute(frame, 0.5, patterns=[[0, 1]], weights=[[0, 1]])


@pytest.mark.parametrize("values, dtype", [
    (np.arange(12).reshape(6, 2), np.float64),
    (np.ones((6, 2), dtype=np.float32), np.float32),
    (np.array([[True, False]] * 6), np.float64),
    (np.array([["a", "b"]] * 6), object),
])
def test_array_kinds(values, dtype):
    amputed, mask = norvale.ampute(values, 0.5, mechanism="MCAR", random_state=3)
    assert amputed.dtype == dtype and mask.dtype == bool
    assert pd.isna(amputed).tolist() == mask.tolist()


def test_same_seed_same_mask(independent):
    first = norvale.ampute(independent, 0.4, random_state=7)[1]
    assert np.array_equal(first, norvale.ampute(independent, 0.4, random_state=7)[1])
    assert not np.array_equal(first, norvale.ampute(independent, 0.4, random_state=8)[1])


@pytest.mark.parametrize("kwargs, error, message", [
    ({"prop": 0.0}, ValueError, r"prop must lie in \(0, 1\)"),
    ({"prop": 1.0}, ValueError, r"prop must lie in \(0, 1\)"),
    ({"prop": "half"}, TypeError, "prop must be a number"),
    ({"mechanism": "mar"}, ValueError, "mechanism must be one of"),
    ({"type": "UP"}, ValueError, "type must be one of"),
    ({"type": ["LEFT"]}, ValueError, "type has 1 entries but there are 3 patterns"),
    ({"patterns": [[0, 1]]}, ValueError, "patterns have 2 columns but X has 3"),
    ({"patterns": [[0, 1, 1], [1, 1, 1]]}, ValueError, "pattern 1 has no 0"),
    ({"patterns": [[0, 2, 1]]}, ValueError, "only hold 0"),
    ({"patterns": [[0, 0, 0]]}, ValueError, "pattern 0 makes every variable missing"),
    ({"freq": [0.5, 0.5]}, ValueError, "freq has 2 entries but there are 3 patterns"),
    ({"freq": [1, -1, 1]}, ValueError, "freq must be non-negative"),
    ({"weights": np.ones((3, 2))}, ValueError, r"weights have shape \(3, 2\); expected \(3, 3\)"),
    ({"weights": [["a"] * 3] * 3}, ValueError, "weights must hold numbers only"),
    ({"prop": 0.8, "bycases": False, "patterns": [[0, 1, 1]]}, ValueError, "needs more rows"),
])
def test_bad_arguments(kwargs, error, message):
    X = np.random.default_rng(0).normal(size=(20, 3))
    with pytest.raises(error, match=message):
        norvale.ampute(X, **{"prop": 0.5, **kwargs})


@pytest.mark.parametrize("X, message", [
    (pd.DataFrame({"a": [1.0, np.nan], "b": [1.0, 2.0]}), "column\\(s\\) 'a' have missing cells"),
    (pd.DataFrame({"a": [1.0, 2.0], "b": ["x", None]}), "column\\(s\\) 'b' have missing cells"),
    (np.array([[1.0, np.inf], [2.0, 3.0]]), "column 1 holds an infinite value"),
    (np.arange(4.0), "must be a 2-D table"),
])
def test_bad_tables(X, message):
    with pytest.raises(ValueError, match=message):
        norvale.ampute(X)


def test_warnings_for_choices_made_for_the_caller(independent):
    with pytest.warns(UserWarning, match="rescaled to sum to 1"):
        norvale.ampute(independent, freq=[1, 1, 2], random_state=0)
    with pytest.warns(UserWarning, match="ignored under MCAR"):
        norvale.ampute(independent, mechanism="MCAR", weights=np.ones((3, 3)), random_state=0)
    with pytest.warns(UserWarning, match="MNAR rather than MAR"):
        norvale.ampute(independent, weights=np.ones((3, 3)), random_state=0)


def test_readme_example_runs():
    import pathlib
    import re

    text = (pathlib.Path(__file__).resolve().parents[3] / "README.md").read_text()
    section = text[text.index("### Simulating missing values"):]
    code = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    exec(compile(code, "README ampute", "exec"), {})
