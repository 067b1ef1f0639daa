"""Fuzzing saved models: the command line's model files and pickles.

A damaged model file (bit flips, truncation, a field of the saved state
edited and the checksum made right again) is either refused when it is read,
with one clear line, or it loads and then fills a table without any error:
no infinite number, only labels seen at fit. A pickled state with a damaged
field (a value, a shape, a dtype, native bytes) is refused by ``__setstate__``
with a ValueError, or it loads and then transforms the fit table and a fresh
one. Never a crash or a hang.

The budget comes from the "fuzz" Hypothesis profile (tests/python/fuzz/conftest.py).
"""

import functools
import json
import pickle
import struct
import zlib

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from sklearn.linear_model import BayesianRidge

import norvale
from norvale._model_file import ModelFileError, dumps, loads
from norvale.cli import METHODS

from model_file_parts import split

NAN = np.nan
TRAINING = pd.DataFrame({
    "city": ["Oslo", None, "Bergen", "Oslo", "Bergen", "Oslo", None, "Oslo", "Tromsø", "Bergen"],
    "temp": [1.5, 2.5, NAN, 4.0, 3.5, NAN, 2.0, 1.0, -3.0, 5.5],
    "rain": [0.0, NAN, 1.0, 1.0, 0.5, 0.25, 0.75, NAN, 2.0, 0.0],
})
# Gaps in every column, and a row that is all gaps.
HOLES = pd.DataFrame({"city": [None, "Oslo", None, "Bergen"], "temp": [NAN, NAN, 3.0, 1.0],
                      "rain": [NAN, 1.0, NAN, NAN]})
# Errors about the table rather than the model: an edited label list or
# marker (a valid state) may no longer take the fit table's labels or NaNs,
# as an honest model refuses a table it was not fitted on.
TABLE_ERRORS = ("which was not seen at fit", "only that value marks a missing cell")
PARAMS = {
    "SimpleImputer": {},
    "KNNImputer": {"n_neighbors": 2},
    "SVMImputer": {},
    "MICEImputer": {"max_iter": 2, "random_state": 0},
    "MissForestImputer": {"n_estimators": 3, "max_iter": 2, "random_state": 0},
}
CLASSES = sorted(METHODS[m] for m in METHODS)
# Pickled fits: every estimator, and the fits whose states hold more kinds of
# field (scaled ranges and indicators, donor pools, forest and estimator
# column models).
PICKLED = {
    **{name: (name, PARAMS[name]) for name in CLASSES},
    "KNNImputer-expected": ("KNNImputer", {"n_neighbors": 2, "metric": "expected_distance",
                                           "add_indicator": True}),
    "MICEImputer-mixed": ("MICEImputer", {"max_iter": 2, "random_state": 0,
                                          "method": {"temp": "forest", "rain": "pmm"}}),
    "IterativeImputer": ("IterativeImputer", {"max_iter": 2, "random_state": 0}),
    "IterativeImputer-estimator": ("IterativeImputer", {"max_iter": 2, "random_state": 0,
                                                        "estimator": BayesianRidge()}),
}


@functools.cache
def fitted(name: str):
    return getattr(norvale, name)(**PARAMS[name]).fit(TRAINING)


@functools.cache
def pickled_fit(variant: str):
    name, params = PICKLED[variant]
    return getattr(norvale, name)(**params).fit(TRAINING)


@functools.cache
def model_file(name: str) -> bytes:
    return dumps(fitted(name))


# ---- the model file's layout ---------------------------------------------------



def join(document, blobs, head: bytes) -> bytes:
    """A model file with the header of ``head`` and a checksum that matches."""
    text = json.dumps(document).encode()
    payload = text + struct.pack("<I", len(blobs))
    payload += b"".join(struct.pack("<Q", len(b)) + b for b in blobs)
    return head[:12] + struct.pack("<II", len(text), zlib.crc32(payload)) + payload


def with_checksum(data: bytearray) -> bytes:
    struct.pack_into("<I", data, 16, zlib.crc32(bytes(data[20:])))
    return bytes(data)


def leaves(node, path=()):
    """Paths to every value of a JSON tree (containers included)."""
    yield path
    if isinstance(node, dict):
        for key, value in node.items():
            yield from leaves(value, path + (key,))
    elif isinstance(node, list):
        for i, value in enumerate(node):
            yield from leaves(value, path + (i,))


def replaced(node, path, value):
    if not path:
        return value
    copy = dict(node) if isinstance(node, dict) else list(node)
    copy[path[0]] = replaced(node[path[0]], path[1:], value)
    return copy


# ---- mutations ---------------------------------------------------------------------

JSON_VALUES = st.one_of(
    st.sampled_from([0, 1, 2, -1, 3, 2**31, 2**63, -(2**63), 1e300, -1e300, 0.5, "", "x", "rbf",
                     None, True, False, [], [0], {}, {"float": "nan"}, {"float": "inf"},
                     {"bytes": 0}, {"array": 0, "dtype": "<f8", "shape": [1]},
                     {"labels": [], "shape": [0]}, {"tuple": []}]),
    st.integers(), st.floats(allow_nan=False, allow_infinity=False), st.text(max_size=5),
)


@st.composite
def mutated_files(draw, base: bytes) -> bytes:
    kind = draw(st.sampled_from(["bit_flips", "truncated", "bytes", "field", "blob"]))
    raw = bytearray(base)
    if kind == "bit_flips":  # the checksum left as it was
        for _ in range(draw(st.integers(1, 3))):
            at = draw(st.integers(0, len(raw) - 1))
            raw[at] ^= 1 << draw(st.integers(0, 7))
        return bytes(raw)
    if kind == "truncated":
        return bytes(raw[:draw(st.integers(0, len(raw) - 1))])
    if kind == "bytes":  # anything after the header, checksum recomputed
        for _ in range(draw(st.integers(1, 4))):
            raw[draw(st.integers(20, len(raw) - 1))] = draw(st.integers(0, 255))
        return with_checksum(raw)
    document, blobs = split(base)
    if kind == "field":
        path = draw(st.sampled_from(list(leaves(document))))
        return join(replaced(document, path, draw(JSON_VALUES)), blobs, base)
    if not blobs:
        return base
    i = draw(st.integers(0, len(blobs) - 1))
    blob = bytearray(blobs[i])
    edit = draw(st.sampled_from(["flip", "cut", "grow"]))
    if edit == "flip" and blob:
        for _ in range(draw(st.integers(1, 3))):
            blob[draw(st.integers(0, len(blob) - 1))] ^= 1 << draw(st.integers(0, 7))
    elif edit == "cut":
        del blob[draw(st.integers(0, len(blob))):]
    else:
        blob += draw(st.binary(min_size=1, max_size=16))
    return join(document, blobs[:i] + [bytes(blob)] + blobs[i + 1:], base)


# ---- the property -----------------------------------------------------------------------


def fills_every_gap(estimator) -> None:
    # An edited file may rename a column: the table then goes in under the
    # model's own names (a different count is a refusal the command line
    # reports as mismatched columns).
    names = list(getattr(estimator, "feature_names_in_", HOLES.columns))
    if len(names) != HOLES.shape[1]:
        return
    try:
        out = estimator.transform(HOLES.set_axis(names, axis=1))
    except ValueError as error:
        assert any(text in str(error) for text in TABLE_ERRORS), error
        return
    assert out.shape == HOLES.shape
    assert not np.isinf(out.iloc[:, 1:].to_numpy(dtype=float)).any(), out
    assert set(out.iloc[:, 0].dropna()) <= set(TRAINING["city"].dropna()), out


def loads_whole_or_not_at_all(data: bytes) -> None:
    try:
        restored = loads(data)
    except ModelFileError as error:
        assert str(error) and "\n" not in str(error), repr(error)
        return
    fills_every_gap(restored)


def transforms(estimator, table: pd.DataFrame) -> None:
    try:
        out = estimator.transform(table)
    except ValueError as error:
        assert any(text in str(error) for text in TABLE_ERRORS), repr(error)
        return
    assert out.shape[0] == table.shape[0]


def unpickles_whole_or_not_at_all(variant: str, state: dict) -> None:
    """A state goes through __setstate__, as pickle.loads does: it is refused
    there with one line, or the estimator transforms the fit table and a
    fresh one. The damage goes into the state rather than the raw pickle:
    bit flips there can crash NumPy's own array reconstruction (a
    segmentation fault inside _multiarray_umath under the sanitized run),
    which no estimator can guard."""
    cls = type(pickled_fit(variant))
    estimator = cls.__new__(cls)
    try:
        estimator.__setstate__(state)
    except ValueError as error:
        assert str(error) and "\n" not in str(error), repr(error)
        return
    transforms(estimator, TRAINING)
    transforms(estimator, HOLES)


def damaged_array(draw, value: np.ndarray) -> np.ndarray:
    """One cell set to an edge value, the shape cut or grown, or another dtype."""
    edit = draw(st.sampled_from(["cell", "shape", "dtype"]))
    if edit == "cell" and value.size and value.dtype.kind in "fiub":
        new = value.copy()
        new.flat[draw(st.integers(0, value.size - 1))] = draw(st.sampled_from(
            {"f": [NAN, np.inf, -np.inf, -1, 0, 0.5, 7, 1e300], "i": [0, 1, -1, 7, 2**40],
             "u": [0, 1, 7], "b": [False, True]}[value.dtype.kind]))
        return new
    if edit == "shape" and value.size:
        return draw(st.sampled_from([value[:-1], np.concatenate([value, value[:1]]), value[None],
                                     value.ravel()[:1].reshape(())]))
    dtype = draw(st.sampled_from(["float32", "float64", "int32", "int64", "uint8", "bool"]))
    with np.errstate(all="ignore"):
        return np.nan_to_num(value).astype(dtype) if value.dtype.kind in "fiub" else value


@st.composite
def mutated_states(draw, state: dict) -> dict:
    """The state with one entry changed: native bytes damaged, a number, a
    shape or a dtype off, a scalar of another type."""
    key = draw(st.sampled_from(sorted(state)))
    value = state[key]
    if isinstance(value, bytes) and value:
        raw = bytearray(value)
        if draw(st.booleans()):
            raw[draw(st.integers(0, len(raw) - 1))] ^= 1 << draw(st.integers(0, 7))
        else:
            del raw[draw(st.integers(0, len(raw) - 1)):]
        new = bytes(raw)
    elif isinstance(value, list) and value and draw(st.booleans()):
        items = list(value)
        i = draw(st.integers(0, len(items) - 1))
        items[i] = draw(mutated_states({"item": items[i]}))["item"]
        new = draw(st.sampled_from([items, items[:-1], items + items[-1:]]))
    elif isinstance(value, np.ndarray):
        new = damaged_array(draw, value)
    else:
        new = draw(st.sampled_from([None, 0, -1, 1.5, 2**40, NAN, np.inf, "x", True,
                                    np.zeros(1), [], value]))
    return {**state, key: new}


# ---- cases the fuzzers found -------------------------------------------------------------


def test_an_array_whose_dtype_is_a_list_is_a_model_file_error():
    # The dtype was looked up in a set, so a list escaped as a TypeError.
    base = model_file("SVMImputer")
    document, blobs = split(base)
    edited = replaced(document, ("state", "dict", "categorical_", "dtype"), [])

    with pytest.raises(ModelFileError, match="unsupported dtype"):
        loads(join(edited, blobs, base))


def test_a_model_file_that_drops_a_column_the_fit_kept_is_a_model_file_error():
    # Found by the long sanitized run: empty_features_ edited to [0] loaded
    # (MissForestImputer keeps every column), and transform gave one column less.
    base = model_file("MissForestImputer")
    document, blobs = split(base)
    edited = replaced(document, ("state", "dict", "empty_features_"), [0])

    with pytest.raises(ModelFileError, match="empty_features_"):
        loads(join(edited, blobs, base))


def test_a_fitted_model_file_without_its_column_kinds_is_a_model_file_error():
    # Found by the sanitized model-file fuzzer: with categorical_ renamed the
    # per-column checks were skipped, and transform called the model unfitted.
    base = model_file("MissForestImputer")
    document, blobs = split(base)
    fields = document["state"]["dict"]
    fields["categorical"] = fields.pop("categorical_")

    with pytest.raises(ModelFileError, match="lacks categorical_"):
        loads(join(document, blobs, base))


def test_a_model_file_with_a_text_marker_loads_and_refuses_the_tables_nans():
    # Found by the model-file fuzzer: a text marker is a valid state (a fit
    # whose numeric columns have no NaN); the check that fills a row of gaps
    # then puts values, not gaps, in the numeric columns.
    base = model_file("KNNImputer")
    document, blobs = split(base)
    edited = replaced(document, ("state", "dict", "missing_values"), "")

    restored = loads(join(edited, blobs, base))

    with pytest.raises(ValueError, match="only that value marks a missing cell"):
        restored.transform(TRAINING)


def test_column_names_that_are_not_one_text_per_column_are_a_model_file_error():
    # feature_names_in_ edited to null loaded, and the model had no names.
    base = model_file("KNNImputer")
    document, blobs = split(base)
    edited = replaced(document, ("state", "dict", "feature_names_in_"), None)

    with pytest.raises(ModelFileError, match="feature_names_in_ should hold 3 texts"):
        loads(join(edited, blobs, base))


def set_cell(at, value):
    def edit(array):
        array = array.copy()
        array.flat[at] = value
        return array
    return edit


# States that loaded and then failed in transform (or were refused for the
# wrong reason), found by damaging each field of each estimator's state:
# (fit, field, edit, part of the refusal).
DAMAGED_STATES = {
    "knn_neighbours_not_a_count": ("KNNImputer", "n_neighbors", lambda v: "x", "n_neighbors"),
    "knn_unknown_metric": ("KNNImputer", "metric", lambda v: "x", "metric"),
    "knn_weights_not_a_text": ("KNNImputer", "weights", lambda v: None, "weights"),
    "knn_fallback_code_beyond_labels": ("KNNImputer", "fallback_", set_cell(0, 7.0),
                                        r"fallback_\[0\] is 7.0; a fit gives a category code"),
    "knn_fallback_infinite": ("KNNImputer", "fallback_", set_cell(1, np.inf), r"fallback_\[1\] is inf"),
    "knn_fallback_float32": ("KNNImputer", "fallback_", lambda v: v.astype(np.float32),
                             "fallback_ should be float64"),
    "knn_counts_int32": ("KNNImputer", "n_categories_", lambda v: v.astype(np.int32),
                         "n_categories_ should be int64"),
    "knn_range_longer_than_columns": ("KNNImputer-expected", "range_low_",
                                      lambda v: np.append(v, 0.0), r"range_low_ should be float64 of shape \(2,\)"),
    "columns_not_a_count": ("SVMImputer", "n_features_in_", lambda v: np.inf, "n_features_in_ is inf"),
    "labels_for_a_numeric_column": ("SimpleImputer", "categories_", lambda v: v[:2] + ["x"],
                                    r"categories_\[2\] should be None"),
    "labels_repeated": ("KNNImputer", "categories_", lambda v: [["Oslo", "Oslo", "x"]] + v[1:],
                        r"categories_\[0\] should be 3 distinct labels"),
    "indicator_without_add_indicator": ("KNNImputer", "indicator_features_",
                                        lambda v: np.array([1], dtype=np.int64), "add_indicator"),
    "simple_statistic_infinite": ("SimpleImputer", "statistics_", set_cell(1, -np.inf),
                                  r"statistics_\[1\] is -inf"),
    "simple_statistics_float32": ("SimpleImputer", "statistics_", lambda v: v.astype(np.float32),
                                  "statistics_ should be float64"),
    "mice_lower_bound_infinite": ("MICEImputer", "min_value_", set_cell(1, np.inf), "bounds"),
    "mice_method_not_the_fitted_one": ("MICEImputer", "method", lambda v: {"temp": "forest"},
                                       "methods_ is not what the parameters give"),
    "mice_iteration_lacks_a_column_model": ("MICEImputer-mixed", "column_models_",
                                            lambda v: [[]] + v[1:], r"column_models_\[0\] models the columns"),
    "forest_empty_columns_float32": ("MissForestImputer", "empty_columns_",
                                     lambda v: v.astype(np.float32), "empty_columns_ should be int64"),
    "forest_iterations_not_a_count": ("MissForestImputer", "max_iter", lambda v: 0, "max_iter"),
    "forest_drops_a_column_it_kept": ("MissForestImputer", "empty_features_",
                                      lambda v: np.array([0]), "empty_features_ drops columns"),
    "mice_backend_not_a_method": ("MICEImputer", "backend", lambda v: -1, "backend"),
    # A NaN weight made every prediction that met it NaN.
    "mice_nan_weight_in_a_numeric_model": ("IterativeImputer", "column_coefficients_", set_cell(1, NAN),
                                           "column_coefficients_ holds a non-finite value"),
    "mice_nan_weight_in_a_label_model": ("MICEImputer", "class_coefficients_", set_cell(1, NAN),
                                         "class_coefficients_ holds a non-finite value"),
}


@pytest.mark.parametrize("variant, field, edit, message", DAMAGED_STATES.values(),
                         ids=DAMAGED_STATES.keys())
def test_a_damaged_state_that_transform_could_not_use_is_refused_at_load(variant, field, edit,
                                                                         message):
    state = dict(pickled_fit(variant).__getstate__())  # the estimator's own dict otherwise
    state[field] = edit(state[field])
    cls = type(pickled_fit(variant))

    with pytest.raises(ValueError, match=message) as raised:
        cls.__new__(cls).__setstate__(state)
    assert "\n" not in str(raised.value)


def test_a_fit_that_dropped_an_empty_column_round_trips_through_a_model_file():
    # Its statistic is NaN (the column is dropped), which the model file's
    # own check of fills took for a damaged number.
    fitted = norvale.SimpleImputer().fit(TRAINING.assign(empty=NAN))

    restored = loads(dumps(fitted))

    with pytest.warns(UserWarning, match="empty"):
        pd.testing.assert_frame_equal(restored.transform(HOLES.assign(empty=NAN)),
                                      fitted.transform(HOLES.assign(empty=NAN)))


@pytest.mark.parametrize("variant", ["IterativeImputer-estimator", "MICEImputer-mixed"])
def test_a_pickle_with_estimators_inside_round_trips(variant):
    # IterativeImputer(estimator=...) was refused on unpickling: its state
    # holds a scikit-learn estimator as a parameter.
    fitted = pickled_fit(variant)

    restored = pickle.loads(pickle.dumps(fitted))

    pd.testing.assert_frame_equal(restored.transform(HOLES), fitted.transform(HOLES))


def test_a_neighbour_count_beyond_the_donors_uses_every_donor():
    # n_neighbors = 2**40 is a valid parameter; the native search reserved
    # room for that many donors a cell and ran out of memory.
    huge = norvale.KNNImputer(n_neighbors=2**40).fit(TRAINING)
    every = norvale.KNNImputer(n_neighbors=len(TRAINING)).fit(TRAINING)

    pd.testing.assert_frame_equal(huge.transform(HOLES), every.transform(HOLES))


@settings(settings.get_profile("fuzz"))
@given(data=st.data(), name=st.sampled_from(CLASSES))
def test_a_damaged_model_file_is_refused_or_fills_every_gap(data, name):
    loads_whole_or_not_at_all(data.draw(mutated_files(model_file(name))))


@settings(settings.get_profile("fuzz"))
@given(data=st.data(), variant=st.sampled_from(sorted(PICKLED)))
def test_a_damaged_pickled_state_is_refused_or_transforms(data, variant):
    state = pickled_fit(variant).__getstate__()
    unpickles_whole_or_not_at_all(variant, data.draw(mutated_states(state)))
