"""Model files: round trips of every estimator, and hostile files."""

import json
import struct
import zlib

import numpy as np
import pandas as pd
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from sklearn.base import BaseEstimator

import norvale
from norvale import _model_file
from norvale._model_file import FORMAT_VERSION, MAGIC, ModelFileError, dumps, loads
from norvale._registry import IMPUTERS

from model_file_parts import split

NAN = np.nan


@pytest.fixture
def frame():
    return pd.DataFrame({
        "city": ["Oslo", None, "Bergen", "Oslo", "Bergen", "Oslo", None, "Oslo"],
        "temp": [1.5, 2.5, NAN, 4.0, 3.5, NAN, 2.0, 1.0],
        "rain": [0.0, NAN, 1.0, 1.0, 0.5, 0.25, 0.75, NAN],
    })


def build(document, blobs=(), *, magic=MAGIC, version=FORMAT_VERSION, flags=0, checksum=None):
    """A model file around any document, with a correct checksum unless given."""
    text = json.dumps(document).encode() if not isinstance(document, bytes) else document
    payload = text + struct.pack("<I", len(blobs))
    payload += b"".join(struct.pack("<Q", len(b)) + b for b in blobs)
    crc = zlib.crc32(payload) if checksum is None else checksum
    return struct.pack("<8sHHII", magic, version, flags, len(text), crc) + payload



def simple_document(state_overrides=None):
    """Document and blobs of a fitted SimpleImputer, some state entries replaced."""
    document, blobs = split(dumps(norvale.SimpleImputer().fit(np.array([[1.0, NAN], [3.0, 4.0]]))))
    document["state"]["dict"].update(state_overrides or {})
    return document, blobs


# ---- round trips ------------------------------------------------------------------


@pytest.mark.parametrize("name", IMPUTERS)
def test_every_estimator_survives_a_round_trip(frame, name):
    cls = getattr(norvale, name)
    fitted = cls().fit(frame)

    restored = loads(dumps(fitted))

    assert type(restored) is cls
    assert repr(restored.get_params()) == repr(fitted.get_params())  # NaN markers compare by repr
    pd.testing.assert_frame_equal(restored.transform(frame), fitted.transform(frame))


class StateHolder(BaseEstimator):
    """Any state under a listed class name: tests the codec apart from the estimators' checks."""

    def __init__(self, **state):
        self.__dict__.update(state, fitted_=True)

    def fit(self):
        return self

    def __getstate__(self):
        return dict(self.__dict__)

    def __setstate__(self, state):
        self.__dict__.update(state)


StateHolder.__name__ = "SimpleImputer"


def test_values_keep_their_types_shapes_and_special_floats():
    state = {"n": np.int32(3), "flag": np.bool_(True), "t": (1.5, float("inf"), float("-nan")),
             "raw": b"\x00\xff", "grid": np.arange(6, dtype=">i4").reshape(2, 3),
             "mask": np.array([True, False]), "names": np.array(["a", "b"], dtype=object),
             "nested": {"labels": [None, ["x", 2, 2.5, False]], "empty": np.zeros((0, 3))}}

    restored = loads(dumps(StateHolder(**state)), classes={"SimpleImputer": StateHolder}).__dict__

    assert restored["n"] == 3 and type(restored["n"]) is int and restored["flag"] is True
    assert restored["t"][:2] == (1.5, float("inf")) and np.isnan(restored["t"][2])
    assert restored["raw"] == b"\x00\xff" and restored["nested"]["labels"] == [None, ["x", 2, 2.5, False]]
    for name in ("grid", "mask", "names"):
        np.testing.assert_array_equal(restored[name], state[name])
    assert restored["grid"].dtype == np.int32 and restored["grid"].flags.writeable
    assert restored["names"].dtype == object and restored["nested"]["empty"].shape == (0, 3)


@pytest.mark.parametrize("estimator, error", [
    (norvale.SimpleImputer(), "not fitted"),
    (norvale.SimpleImputerCore(), "cannot save a SimpleImputerCore"),
])
def test_only_fitted_listed_estimators_are_saved(estimator, error):
    with pytest.raises((TypeError, ValueError), match=error):
        dumps(estimator)


def test_objects_that_are_not_data_are_refused():
    estimator = norvale.SimpleImputer().fit(np.array([[1.0], [2.0]]))
    estimator.callback_ = print
    with pytest.raises(TypeError, match="callback_: a builtin_function_or_method cannot be saved"):
        dumps(estimator)


# ---- hostile files -------------------------------------------------------------------


def test_every_truncation_is_refused():
    data = dumps(norvale.KNNImputer().fit(np.array([[1.0, NAN], [3.0, 4.0], [5.0, 6.0]])))
    for cut in range(len(data)):
        with pytest.raises(ModelFileError):
            loads(data[:cut])


def _hostile_files():
    document, blobs = simple_document()
    valid = build(document, blobs)
    flipped = bytearray(valid)
    flipped[-1] ^= 1
    deep = b'{"class":"SimpleImputer","norvale":"x","state":' + b"[" * 5000 + b"]" * 5000 + b"}"
    return [
        ("wrong magic", valid.replace(MAGIC, b"PK\x03\x04\x00\x00\x00\x00", 1), "bad magic bytes"),
        ("a pickle", b"\x80\x05\x95" + valid[3:], "bad magic bytes"),
        ("newer version", build(document, blobs, version=FORMAT_VERSION + 1), "version 2 is not supported"),
        ("unknown flags", build(document, blobs, flags=4), "unknown flags"),
        ("flipped byte", bytes(flipped), "checksum mismatch"),
        ("unknown class", build({**document, "class": "os.system"}, blobs), "unknown estimator class 'os.system'"),
        ("listed but absent class", build({**document, "class": "NoSuchImputer"}, blobs), "unknown estimator class"),
        ("extra document key", build({**document, "code": "x"}, blobs), "exactly the keys"),
        ("not JSON", build(b"{class: 1}", blobs), "not valid JSON"),
        ("NaN token", build(b'{"class":"SimpleImputer","norvale":"x","state":NaN}', blobs), "not valid JSON"),
        ("deep nesting", build(deep, blobs), "nested too deeply|not valid JSON"),
        ("state is a list", build({**document, "state": []}, blobs), "not a dict"),
        ("unknown tag", build({**document, "state": {"pickle": "x"}}, blobs), "unknown kind of value 'pickle'"),
        ("blob out of range", build(*simple_document({"statistics_": {"array": 9, "dtype": "<f8", "shape": [2]}})),
         "blob the file does not have"),
        ("object dtype", build(*simple_document({"statistics_": {"array": 0, "dtype": "|O", "shape": [2]}})),
         "unsupported dtype"),
        ("shape beyond blob", build(*simple_document({"statistics_": {"array": 0, "dtype": "<f8",
                                                                        "shape": [1 << 40, 1 << 40]}})),
         "does not match its shape"),
        ("negative shape", build(*simple_document({"statistics_": {"array": 0, "dtype": "<f8", "shape": [-2]}})),
         "malformed shape"),
        ("bad float", build(*simple_document({"n_features_in_": {"float": "1e5"}})), "malformed float"),
        ("state the estimator rejects", build(*simple_document({"n_features_in_": 7})), "the saved SimpleImputer is malformed"),
        ("unfitted state", build(*simple_document({"n_features_in_": None, "statistics_": None, "categorical_": None,
                                                   "categories_": None, "n_categories_": None,
                                                   "indicator_features_": None})),
         "the saved SimpleImputer is malformed"),
    ]


HOSTILE = _hostile_files()


@pytest.mark.parametrize("data, message", [c[1:] for c in HOSTILE], ids=[c[0] for c in HOSTILE])
def test_hostile_file_is_one_clear_error(data, message):
    with pytest.raises(ModelFileError, match=message) as raised:
        loads(data)
    assert "\n" not in str(raised.value)


def test_trailing_bytes_and_huge_blob_counts_are_refused():
    document, blobs = simple_document()
    valid = build(document, blobs)
    text_length = struct.unpack_from("<I", valid, 12)[0]
    payload = valid[20:] + b"x"
    with pytest.raises(ModelFileError, match="trailing bytes"):
        loads(valid[:16] + struct.pack("<I", zlib.crc32(payload)) + payload)
    counted = bytearray(valid[20:])
    struct.pack_into("<I", counted, text_length, 0xFFFFFFFF)
    with pytest.raises(ModelFileError, match="truncated"):
        loads(valid[:16] + struct.pack("<I", zlib.crc32(counted)) + bytes(counted))


@settings(max_examples=300, deadline=None)
@given(st.data())
def test_any_corruption_with_a_valid_checksum_loads_or_is_a_model_file_error(data):
    base = dumps(norvale.SimpleImputer().fit(pd.DataFrame({"c": ["a", None, "b"], "x": [1.0, 2.0, NAN]})))
    raw = bytearray(base)
    for _ in range(data.draw(st.integers(1, 4))):
        at = data.draw(st.integers(20, len(raw) - 1))
        raw[at] = data.draw(st.integers(0, 255))
    struct.pack_into("<I", raw, 16, zlib.crc32(bytes(raw[20:])))

    try:
        restored = loads(bytes(raw))
    except ModelFileError:
        return
    assert type(restored) is norvale.SimpleImputer


def test_load_reads_a_file(tmp_path):
    path = tmp_path / "m.nvm"
    path.write_bytes(dumps(norvale.SimpleImputer().fit(np.array([[1.0], [NAN]]))))

    assert _model_file.load(path).statistics_.tolist() == [1.0]


# ---- fitted numbers an honest fit cannot give ---------------------------------------


def dumps_state(name, state):
    """A model file holding any state under a class name, checksum and all."""
    blobs = []
    document = {"class": name, "norvale": "x", "state": _model_file._encode(state, blobs, "state")}
    return build(document, blobs)


TAMPERED = [
    # (estimator, field, flat index, value, part of the error)
    (norvale.SimpleImputer(), "statistics_", 1, NAN, r"statistics_\[1\] is nan; a fit gives a finite number"),
    (norvale.SimpleImputer(), "statistics_", 2, np.inf, r"statistics_\[2\] is inf"),
    (norvale.KNNImputer(), "fallback_", 1, -np.inf, r"fallback_\[1\] is -inf"),
    (norvale.KNNImputer(), "fallback_", 0, -1.0, r"fallback_\[0\] is -1.0; a fit gives a category code"),
    (norvale.KNNImputer(), "fallback_", 0, NAN, r"fallback_\[0\] is nan; a fit gives a category code"),
    (norvale.KNNImputer(), "fit_X_", 4, np.inf, r"fit_X_\[\[1, 1\]\] is inf"),
    (norvale.KNNImputer(metric="expected_distance"), "range_span_", 0, 0.0, r"range_span_\[0\] is 0.0"),
    (norvale.KNNImputer(metric="expected_distance"), "range_low_", 1, NAN, r"range_low_\[1\] is nan"),
    (norvale.SVMImputer(), "scale_", 1, NAN, r"scale_\[1\] is nan; a fit gives positive and finite"),
    (norvale.SVMImputer(), "scale_", 2, -1.0, r"scale_\[2\] is -1.0"),
    (norvale.SVMImputer(), "center_", 1, np.inf, r"center_\[1\] is inf"),
    (norvale.SVMImputer(), "start_", 2, NAN, r"start_\[2\] is nan"),
]


@pytest.mark.parametrize("estimator, field, at, value, message", TAMPERED,
                         ids=[f"{type(c[0]).__name__}.{c[1]}={c[3]}" for c in TAMPERED])
def test_a_tampered_fitted_number_is_refused_naming_the_field(frame, estimator, field, at, value, message):
    state = estimator.fit(frame).__getstate__()
    state[field] = state[field].copy()
    state[field].flat[at] = value

    with pytest.raises(ModelFileError, match=message) as raised:
        loads(dumps_state(type(estimator).__name__, state))
    assert "\n" not in str(raised.value)


@pytest.mark.parametrize("estimator, field, value, message", [
    (norvale.SVMImputer(), "models_", lambda models: [models[0], models[1][:-3], models[2]],
     r"models_\[1\]: malformed SVM model"),
    (norvale.KNNImputer(metric="expected_distance"), "range_low_", lambda low: low[:1],
     r"range_low_ should be float64 of shape \(2,\)"),
], ids=["svm_truncated_model", "knn_short_range"])
def test_state_that_transform_could_not_use_is_refused(frame, estimator, field, value, message):
    state = estimator.fit(frame).__getstate__()
    state[field] = value(state[field])

    with pytest.raises(ModelFileError, match=message):
        loads(dumps_state(type(estimator).__name__, state))


def test_parameters_outside_their_range_are_refused(frame):
    state = norvale.KNNImputer().fit(frame).__getstate__()
    state["n_neighbors"] = 0

    with pytest.raises(ModelFileError, match="n_neighbors"):
        loads(dumps_state("KNNImputer", state))


def test_a_pickled_svm_with_a_broken_scale_is_refused(frame):
    import pickle

    fitted = norvale.SVMImputer().fit(frame)
    fitted.scale_[1] = np.nan

    with pytest.raises(ValueError, match=r"scale_\[1\] is nan"):
        pickle.loads(pickle.dumps(fitted))


@pytest.mark.parametrize("name", ["SimpleImputer", "KNNImputer", "SVMImputer", "MissForestImputer"])
def test_a_file_that_loads_fills_every_gap_with_a_finite_number(frame, name):
    fitted = getattr(norvale, name)().fit(frame)
    fitted_state = fitted.__getstate__()
    fields = sorted(k for k, v in fitted_state.items()
                    if isinstance(v, np.ndarray) and v.dtype.kind == "f" and v.size)
    holes = pd.DataFrame({"city": [None, "Oslo"], "temp": [NAN, NAN], "rain": [NAN, 1.0]})

    @settings(max_examples=40, deadline=None)
    @given(field=st.sampled_from(fields), data=st.data(),
           value=st.sampled_from([NAN, np.inf, -np.inf, -1.0, 0.0, 1e300]))
    def tampered_file_loads_whole_or_not_at_all(field, data, value):
        state = dict(fitted_state)
        state[field] = state[field].copy()
        state[field].flat[data.draw(st.integers(0, state[field].size - 1))] = value
        try:
            restored = loads(dumps_state(type(fitted).__name__, state))
        except ModelFileError:
            return
        out = restored.transform(holes)
        assert out.notna().all().all()
        assert np.isfinite(out[["temp", "rain"]].to_numpy(dtype=float)).all()

    tampered_file_loads_whole_or_not_at_all()
