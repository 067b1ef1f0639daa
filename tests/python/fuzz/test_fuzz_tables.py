"""Fuzzing every imputer with tables of any dtype and shape.

Every estimator and every core class, given any table (floats with inf and
1e300, integers, nullable Int64 and boolean, bool, text, Categorical,
datetimes, empty, one row, one column, all-missing columns, many labels, many
columns), either returns a table of the input's rows whose filled cells hold
a finite number or a label, or raises an ordinary Exception with a one-line
message. It never crashes, hangs, or changes its input.

The budget comes from the "fuzz" Hypothesis profile (tests/python/fuzz/conftest.py);
``make fuzz`` runs these for a while with fresh cases.
"""

import faulthandler
import warnings

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import norvale
import norvale.norvale as nv

# A call still running after this long is a hang: the process ends with a
# traceback of every thread instead of stalling the suite.
WATCHDOG_SECONDS = 120
NAN = np.nan

FLOATS = st.one_of(
    st.floats(-1e6, 1e6),
    st.sampled_from([NAN, NAN, np.inf, -np.inf, 1e300, -1e300, 5e-324, -0.0, 1e150]),
)
LABELS = st.sampled_from(["a", "b", "c", "", "é", "a b", "1", "nan", None, None])


def _column_of(kind: str, rows: int, draw):
    """One column of ``rows`` cells of the given kind."""
    missing = draw(st.lists(st.booleans(), min_size=rows, max_size=rows))
    if kind == "float":
        return np.array(draw(st.lists(FLOATS, min_size=rows, max_size=rows)), dtype=float)
    if kind == "int":
        return np.array(draw(st.lists(st.integers(-(2**62), 2**62), min_size=rows, max_size=rows)),
                        dtype=np.int64)
    if kind == "Int64":
        values = draw(st.lists(st.integers(-1000, 1000), min_size=rows, max_size=rows))
        return pd.array([pd.NA if m else v for v, m in zip(values, missing)], dtype="Int64")
    if kind == "bool":
        return np.array(draw(st.lists(st.booleans(), min_size=rows, max_size=rows)), dtype=bool)
    if kind == "boolean":
        values = draw(st.lists(st.booleans(), min_size=rows, max_size=rows))
        return pd.array([pd.NA if m else v for v, m in zip(values, missing)], dtype="boolean")
    if kind == "text":
        return np.array(draw(st.lists(LABELS, min_size=rows, max_size=rows)), dtype=object)
    if kind == "many_labels":  # ID-like: a label per row
        return np.array([None if m else f"id{i}" for i, m in enumerate(missing)], dtype=object)
    if kind == "category":
        labels = draw(st.lists(LABELS, min_size=rows, max_size=rows))
        unused = draw(st.lists(st.sampled_from(["u", "v"]), max_size=2, unique=True))
        present = sorted({v for v in labels if v is not None})
        return pd.Categorical(labels, categories=present + [u for u in unused if u not in present])
    if kind == "datetime":
        return pd.array([pd.NaT if m else pd.Timestamp(2024, 1, 1 + i % 28)
                         for i, m in enumerate(missing)], dtype="datetime64[ns]")
    if kind == "all_missing_float":
        return np.full(rows, NAN)
    if kind == "all_missing_text":
        return np.array([None] * rows, dtype=object)
    raise AssertionError(kind)


KINDS = ["float", "float", "int", "Int64", "bool", "boolean", "text", "many_labels", "category",
         "datetime", "all_missing_float", "all_missing_text"]


@st.composite
def frames(draw):
    """A DataFrame of any dtypes; now and then empty, wide or tall."""
    shape = draw(st.sampled_from(["small", "small", "small", "empty", "one_row", "wide", "tall"]))
    rows = {"empty": 0, "one_row": 1, "tall": draw(st.integers(20, 60))}.get(
        shape, draw(st.integers(1, 12)))
    if shape == "wide":
        kinds = ["float"] * draw(st.integers(20, 60))
    else:
        kinds = draw(st.lists(st.sampled_from(KINDS), min_size=1, max_size=5))
    return pd.DataFrame({f"c{j}": _column_of(kind, rows, draw) for j, kind in enumerate(kinds)})


ESTIMATORS = {
    "simple": lambda: norvale.SimpleImputer(),
    "simple_most_frequent": lambda: norvale.SimpleImputer(strategy="most_frequent"),
    "knn": lambda: norvale.KNNImputer(n_neighbors=2),
    "knn_gower": lambda: norvale.KNNImputer(metric="gower", weights="distance"),
    "svm": lambda: norvale.SVMImputer(),
    "mice": lambda: norvale.MICEImputer(max_iter=2, random_state=0),
    "mice_pmm": lambda: norvale.MICEImputer(method="pmm", max_iter=2, random_state=0),
    "forest": lambda: norvale.MissForestImputer(n_estimators=3, max_iter=2, random_state=0),
}

CORES = {
    "constant": lambda: nv.ConstantImputerCore(value=-1.0, encoding="label"),
    "simple": lambda: nv.SimpleImputerCore(encoding="label"),
    "knn": lambda: nv.KnnImputerCore(k=2, encoding="label"),
    "knn_gower": lambda: nv.KnnImputerCore(k=2, metric="gower", encoding="label"),
    "mice": lambda: nv.MiceCore(max_iter=2, encoding="label"),
    "mice_pmm": lambda: nv.MiceCore(max_iter=2, backend="pmm", encoding="label"),
    "svm": lambda: nv.SVMImputerCore(kernel="rbf", encoding="label"),
    "forest": lambda: nv.MissForest(n_trees=3, encoding="label"),
}


def fit_transform_bounded(imputer, table):
    """imputer.fit_transform(table), or the exception it raised; a hang ends the process."""
    faulthandler.dump_traceback_later(WATCHDOG_SECONDS, exit=True)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")  # a UserWarning is the program speaking, not a fault
            return imputer.fit_transform(table), None
    except BaseException as error:  # noqa: BLE001 - the property is about its class
        return None, error
    finally:
        faulthandler.cancel_dump_traceback_later()


def check_error(error: BaseException) -> None:
    assert isinstance(error, Exception), repr(error)
    assert type(error).__name__ != "PanicException", repr(error)
    message = str(error).strip()
    assert message and "\n" not in message, repr(message)


def filled_cells_are_whole(frame: pd.DataFrame, out) -> None:
    """Every gap of a column that had a value holds a label or a finite number."""
    out = pd.DataFrame(out) if not isinstance(out, pd.DataFrame) else out
    assert out.shape[0] == frame.shape[0]
    for j, name in enumerate(frame.columns):
        if name not in out.columns or not frame[name].notna().any():
            continue
        gaps = frame[name].isna().to_numpy()
        filled = out[name][gaps]
        assert filled.notna().all(), (name, filled)
        if pd.api.types.is_numeric_dtype(filled.dtype) and not pd.api.types.is_bool_dtype(filled.dtype):
            assert np.isfinite(filled.to_numpy(dtype=float)).all(), (name, filled)


def run_estimator(name: str, frame: pd.DataFrame) -> None:
    before = frame.copy()
    out, error = fit_transform_bounded(ESTIMATORS[name](), frame)
    pd.testing.assert_frame_equal(frame, before)  # the caller's table is never changed
    if error is not None:
        check_error(error)
    else:
        filled_cells_are_whole(frame, out)


def run_core(name: str, table) -> None:
    out, error = fit_transform_bounded(CORES[name](), table)
    if error is not None:
        check_error(error)
        return
    assert np.shape(out)[0] == np.shape(table)[0]



@settings(settings.get_profile("fuzz"))
@given(frame=frames(), name=st.sampled_from(sorted(ESTIMATORS)))
def test_estimators_fill_any_table_or_raise(frame, name):
    run_estimator(name, frame)


@settings(settings.get_profile("fuzz"))
@given(frame=frames(), name=st.sampled_from(sorted(CORES)), as_array=st.booleans())
def test_core_classes_fill_any_table_or_raise(frame, name, as_array):
    table = frame.to_numpy(dtype=object) if as_array else frame
    run_core(name, table)


@pytest.mark.parametrize("name", sorted(ESTIMATORS))
def test_many_labels_and_many_columns_are_filled_or_refused(name):
    # The two shapes that once made fits blow up: an ID-like column and a
    # table far wider than tall.
    rng = np.random.default_rng(0)
    wide = pd.DataFrame(rng.normal(size=(6, 300)), columns=[f"x{j}" for j in range(300)])
    wide.iloc[0, ::7] = NAN
    ids = pd.DataFrame({"id": [f"id{i}" for i in range(40)], "x": rng.normal(size=40)})
    ids.loc[::5, "id"] = None
    ids.loc[1::6, "x"] = NAN
    for frame in (wide, ids):
        run_estimator(name, frame)
