"""Fuzzing saved models: the command line's model files and pickles.

A damaged model file (bit flips, truncation, a field of the saved state
edited and the checksum made right again) is either refused when it is read,
with one clear line, or it loads and then fills a table without any error:
no infinite number, only labels seen at fit. A pickled state with damaged
fields or native bytes fails in an ordinary way or works. Never a crash or a
hang.

The budget comes from the "fuzz" Hypothesis profile (tests/python/fuzz/conftest.py).
"""

import functools
import json
import struct
import zlib

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import norvale
from norvale._model_file import ModelFileError, dumps, loads
from norvale.cli import METHODS

NAN = np.nan
TRAINING = pd.DataFrame({
    "city": ["Oslo", None, "Bergen", "Oslo", "Bergen", "Oslo", None, "Oslo", "Tromsø", "Bergen"],
    "temp": [1.5, 2.5, NAN, 4.0, 3.5, NAN, 2.0, 1.0, -3.0, 5.5],
    "rain": [0.0, NAN, 1.0, 1.0, 0.5, 0.25, 0.75, NAN, 2.0, 0.0],
})
# Gaps in every column, and a row that is all gaps.
HOLES = pd.DataFrame({"city": [None, "Oslo", None, "Bergen"], "temp": [NAN, NAN, 3.0, 1.0],
                      "rain": [NAN, 1.0, NAN, NAN]})
PARAMS = {
    "SimpleImputer": {},
    "KNNImputer": {"n_neighbors": 2},
    "SVMImputer": {},
    "MICEImputer": {"max_iter": 2, "random_state": 0},
    "MissForestImputer": {"n_estimators": 3, "max_iter": 2, "random_state": 0},
}
CLASSES = sorted(METHODS[m] for m in METHODS)


@functools.cache
def fitted(name: str):
    return getattr(norvale, name)(**PARAMS[name]).fit(TRAINING)


@functools.cache
def model_file(name: str) -> bytes:
    return dumps(fitted(name))


# ---- the model file's layout ---------------------------------------------------


def split(data: bytes):
    """The JSON document and the blobs of a well-formed model file."""
    (length,) = struct.unpack_from("<I", data, 12)
    document = json.loads(data[20:20 + length])
    (count,) = struct.unpack_from("<I", data, 20 + length)
    blobs, at = [], 24 + length
    for _ in range(count):
        (n,) = struct.unpack_from("<Q", data, at)
        blobs.append(data[at + 8: at + 8 + n])
        at += 8 + n
    return document, blobs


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
    except ValueError as error:  # an edited label list no longer has the table's labels
        assert "which was not seen at fit" in str(error), error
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


def unpickles_to_something_ordinary(name: str, state: dict) -> None:
    """A pickle's state goes through __setstate__, as pickle.loads does.

    Pickles are trusted input by nature (loading one runs code), so unlike a
    model file a damaged state may load and fail later; what must hold is
    that it fails as an ordinary exception, native state included. The
    damage goes into the state rather than the raw pickle: bit flips there
    can crash NumPy's own array reconstruction (a segmentation fault inside
    _multiarray_umath under the sanitized run), which no estimator can guard.
    """
    cls = getattr(norvale, name)
    estimator = cls.__new__(cls)
    try:
        estimator.__setstate__(state)
        estimator.transform(HOLES)
    except Exception:  # noqa: BLE001 - any ordinary error
        pass


@st.composite
def mutated_states(draw, state: dict) -> dict:
    """The state with one entry changed: native bytes damaged, a number or a shape off."""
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
        new = items
    elif isinstance(value, np.ndarray) and value.size and value.dtype.kind in "fiub":
        new = value.copy()
        new.flat[draw(st.integers(0, value.size - 1))] = draw(st.sampled_from(
            {"f": [NAN, np.inf, -1, 0, 1, 7, 1e300], "i": [0, 1, -1, 7], "u": [0, 1, 7],
             "b": [False, True]}[value.dtype.kind]))
    else:
        new = draw(st.sampled_from([None, 0, -1, 2**40, NAN, "x", np.zeros(1), [], value]))
    return {**state, key: new}


# ---- cases the fuzzers found -------------------------------------------------------------


def test_an_array_whose_dtype_is_a_list_is_a_model_file_error():
    # The dtype was looked up in a set, so a list escaped as a TypeError.
    base = model_file("SVMImputer")
    document, blobs = split(base)
    edited = replaced(document, ("state", "dict", "categorical_", "dtype"), [])

    with pytest.raises(ModelFileError, match="unsupported dtype"):
        loads(join(edited, blobs, base))


def test_column_names_that_are_not_one_text_per_column_are_a_model_file_error():
    # feature_names_in_ edited to null loaded, and the model had no names.
    base = model_file("KNNImputer")
    document, blobs = split(base)
    edited = replaced(document, ("state", "dict", "feature_names_in_"), None)

    with pytest.raises(ModelFileError, match="feature_names_in_ should hold 3 texts"):
        loads(join(edited, blobs, base))


@settings(settings.get_profile("fuzz"))
@given(data=st.data(), name=st.sampled_from(CLASSES))
def test_a_damaged_model_file_is_refused_or_fills_every_gap(data, name):
    loads_whole_or_not_at_all(data.draw(mutated_files(model_file(name))))


@settings(settings.get_profile("fuzz"))
@given(data=st.data(), name=st.sampled_from(CLASSES))
def test_a_damaged_pickled_state_fails_in_an_ordinary_way_or_works(data, name):
    state = fitted(name).__getstate__()
    unpickles_to_something_ordinary(name, data.draw(mutated_states(state)))
