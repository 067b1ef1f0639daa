"""Model files: a fitted estimator saved as data, never as a pickle.

Opening a model file someone sent must never run code, so the file holds only
data, read by this module alone and validated before any estimator sees it::

    magic        8 bytes   b"NVMODEL\\x00"
    version      uint16    FORMAT_VERSION
    flags        uint16    0
    doc_length   uint32    length of the JSON document
    checksum     uint32    CRC-32 of everything after the header
    document     JSON      {"class": ..., "norvale": ..., "state": ...}
    blob_count   uint32
    blobs        blob_count × (uint64 length, bytes)

All integers are little-endian. The document names the estimator class (one of
``ESTIMATOR_CLASSES``) and holds its ``__getstate__()`` dict as a tree of JSON
values. Values JSON cannot hold are one-key objects:

    {"float": "nan"}                         a non-finite float
    {"tuple": [...]}                         a tuple
    {"dict": {...}}                          a dict (keys are str)
    {"bytes": i}                             blob i
    {"array": i, "dtype": "<f8", "shape": [n, m]}   blob i as a numpy array
    {"labels": [...], "shape": [n]}          a numpy object array of str

so a JSON object is never a value by itself. The estimator is rebuilt with
``cls.__new__(cls)`` and ``__setstate__(state)``, which checks the fitted state
(native bytes go through the native decoder's checks).
"""

from __future__ import annotations

import json
import math
import numbers
import struct
import zlib
from pathlib import Path

import numpy as np
from sklearn.utils.validation import check_is_fitted

from norvale._registry import IMPUTERS

MAGIC = b"NVMODEL\x00"
FORMAT_VERSION = 1
_HEADER = struct.Struct("<8sHHII")
_COUNT = struct.Struct("<I")
_LENGTH = struct.Struct("<Q")

# Only these classes may be named by a file (the imputers the command line
# saves); each is looked up on the package.
ESTIMATOR_CLASSES = tuple(IMPUTERS)

# Plain numeric dtypes, little-endian or single-byte; never object or void.
_ARRAY_DTYPES = frozenset(
    np.dtype(code).str
    for code in ("?", "i1", "i2", "i4", "i8", "u1", "u2", "u4", "u8", "<f4", "<f8")
)
_MAX_DEPTH = 64
_MAX_NDIM = 8


class ModelFileError(ValueError):
    """A model file that cannot be read: bad header, truncated or malformed."""


# ---- writing ----------------------------------------------------------------


def dumps(estimator) -> bytes:
    """Serialise a fitted norvale estimator to model-file bytes."""
    name = type(estimator).__name__
    if name not in ESTIMATOR_CLASSES:
        raise TypeError(f"cannot save a {name}: model files hold only {', '.join(ESTIMATOR_CLASSES)}")
    check_is_fitted(estimator)
    blobs: list[bytes] = []
    document = {
        "class": name,
        "norvale": _package_version(),
        "state": _encode(estimator.__getstate__(), blobs, "state"),
    }
    text = json.dumps(document, allow_nan=False, separators=(",", ":")).encode()
    body = [text, _COUNT.pack(len(blobs))]
    for blob in blobs:
        body += [_LENGTH.pack(len(blob)), blob]
    payload = b"".join(body)
    header = _HEADER.pack(MAGIC, FORMAT_VERSION, 0, len(text), zlib.crc32(payload))
    return header + payload


def _encode(value, blobs: list, where: str):
    if value is None or isinstance(value, (bool, str)):
        return value
    if isinstance(value, np.bool_):
        return bool(value)
    if isinstance(value, numbers.Integral):
        return int(value)
    if isinstance(value, numbers.Real):
        value = float(value)
        return value if math.isfinite(value) else {"float": repr(value)}
    if isinstance(value, bytes):
        blobs.append(value)
        return {"bytes": len(blobs) - 1}
    if isinstance(value, list):
        return [_encode(v, blobs, f"{where}[{i}]") for i, v in enumerate(value)]
    if isinstance(value, tuple):
        return {"tuple": [_encode(v, blobs, f"{where}[{i}]") for i, v in enumerate(value)]}
    if isinstance(value, dict):
        if not all(isinstance(k, str) for k in value):
            raise TypeError(f"{where}: only dicts with str keys can be saved")
        return {"dict": {k: _encode(v, blobs, f"{where}.{k}") for k, v in value.items()}}
    if isinstance(value, np.ndarray):
        return _encode_array(value, blobs, where)
    raise TypeError(f"{where}: a {type(value).__name__} cannot be saved in a model file")


def _encode_array(array: np.ndarray, blobs: list, where: str):
    if array.dtype == object or array.dtype.kind == "U":
        labels = array.ravel().tolist()
        if not all(isinstance(v, str) for v in labels):
            raise TypeError(f"{where}: only object arrays of str can be saved")
        return {"labels": labels, "shape": list(array.shape)}
    native = array.dtype.newbyteorder("<") if array.dtype.byteorder == ">" else array.dtype
    if native.str not in _ARRAY_DTYPES:
        raise TypeError(f"{where}: arrays of dtype {array.dtype} cannot be saved")
    blobs.append(np.ascontiguousarray(array, dtype=native).tobytes())
    return {"array": len(blobs) - 1, "dtype": native.str, "shape": list(array.shape)}


def _package_version() -> str:
    try:
        from importlib.metadata import version

        return version("norvale")
    except Exception:  # an uninstalled source tree has no metadata
        return "unknown"


# ---- reading ----------------------------------------------------------------


def loads(data: bytes, classes=None):
    """Rebuild a fitted estimator from model-file bytes.

    Parameters
    ----------
    data : bytes
        The whole file.
    classes : mapping of str to type, optional
        Estimator classes by name; default: the package's classes of
        ``ESTIMATOR_CLASSES``.

    Raises
    ------
    ModelFileError
        For anything but a well-formed file of a known estimator class.
    """
    name, state = _parse(memoryview(data))
    cls = (classes if classes is not None else _package_classes())[name]
    estimator = cls.__new__(cls)
    try:
        # The estimator's restore path checks its parameters and fitted
        # fields and fills a row of gaps, as it does for a pickle.
        estimator.__setstate__(state)
        check_is_fitted(estimator)
    except Exception as error:  # the estimator's own checks of its state
        raise ModelFileError(f"the saved {name} is malformed: {_one_line(error)}") from None
    return estimator


def _package_classes() -> dict:
    import norvale

    return {name: getattr(norvale, name) for name in ESTIMATOR_CLASSES}


def _parse(data: memoryview) -> tuple[str, dict]:
    if len(data) < len(MAGIC) or bytes(data[: len(MAGIC)]) != MAGIC:
        raise ModelFileError("not a norvale model file (bad magic bytes)")
    if len(data) < _HEADER.size:
        raise ModelFileError("the model file is truncated (incomplete header)")
    _, version, flags, doc_length, checksum = _HEADER.unpack_from(data)
    if version != FORMAT_VERSION:
        raise ModelFileError(
            f"model file format version {version} is not supported (this norvale reads version {FORMAT_VERSION})"
        )
    if flags != 0:
        raise ModelFileError(f"model file has unknown flags {flags:#x}")
    payload = data[_HEADER.size:]
    if doc_length > len(payload):
        raise ModelFileError("the model file is truncated (document cut short)")
    if zlib.crc32(payload) != checksum:
        raise ModelFileError("the model file is corrupt or truncated (checksum mismatch)")
    document = _parse_document(payload[:doc_length])
    blobs = _split_blobs(payload[doc_length:])
    if not isinstance(document, dict) or set(document) != {"class", "norvale", "state"}:
        raise ModelFileError("the model document needs exactly the keys class, norvale, state")
    name = document["class"]
    if name not in ESTIMATOR_CLASSES:
        raise ModelFileError(f"the model names an unknown estimator class {str(name)[:60]!r}")
    state = _decode(document["state"], blobs, 0)
    if not isinstance(state, dict):
        raise ModelFileError("the saved state is not a dict")
    return name, state


def _parse_document(raw: memoryview):
    def reject_constant(token):
        raise ValueError(f"{token} is not allowed")

    try:
        return json.loads(bytes(raw).decode("utf-8"), parse_constant=reject_constant)
    except (ValueError, RecursionError) as error:
        raise ModelFileError(f"the model document is not valid JSON: {_one_line(error)}") from None


def _split_blobs(rest: memoryview) -> list[memoryview]:
    if len(rest) < _COUNT.size:
        raise ModelFileError("the model file is truncated (no blob count)")
    (count,) = _COUNT.unpack_from(rest)
    offset = _COUNT.size
    blobs = []
    for _ in range(count):
        # Each blob needs at least its length prefix, so a huge count fails
        # here after at most len(rest) / 8 steps.
        if len(rest) - offset < _LENGTH.size:
            raise ModelFileError("the model file is truncated (blob table cut short)")
        (length,) = _LENGTH.unpack_from(rest, offset)
        offset += _LENGTH.size
        if length > len(rest) - offset:
            raise ModelFileError("the model file is truncated (blob cut short)")
        blobs.append(rest[offset: offset + length])
        offset += length
    if offset != len(rest):
        raise ModelFileError("the model file has trailing bytes after its last blob")
    return blobs


def _decode(node, blobs: list, depth: int):
    if depth > _MAX_DEPTH:
        raise ModelFileError("the saved state is nested too deeply")
    if node is None or isinstance(node, (bool, int, float, str)):
        return node
    if isinstance(node, list):
        return [_decode(v, blobs, depth + 1) for v in node]
    if not isinstance(node, dict) or not node:
        raise ModelFileError("the saved state holds an unexpected value")
    tag = next(iter(node))
    decoder = _TAGS.get(tag)
    if decoder is None:
        raise ModelFileError(f"the saved state holds an unknown kind of value {tag[:40]!r}")
    return decoder(node, blobs, depth)


def _expect_keys(node: dict, keys: set, kind: str) -> None:
    if set(node) != keys:
        raise ModelFileError(f"the saved state holds a malformed {kind}")


def _decode_float(node, blobs, depth):
    _expect_keys(node, {"float"}, "float")
    if node["float"] not in ("nan", "inf", "-inf"):
        raise ModelFileError("the saved state holds a malformed float")
    return float(node["float"])


def _decode_tuple(node, blobs, depth):
    _expect_keys(node, {"tuple"}, "tuple")
    if not isinstance(node["tuple"], list):
        raise ModelFileError("the saved state holds a malformed tuple")
    return tuple(_decode(v, blobs, depth + 1) for v in node["tuple"])


def _decode_dict(node, blobs, depth):
    _expect_keys(node, {"dict"}, "dict")
    if not isinstance(node["dict"], dict):
        raise ModelFileError("the saved state holds a malformed dict")
    return {k: _decode(v, blobs, depth + 1) for k, v in node["dict"].items()}


def _blob(index, blobs) -> memoryview:
    if type(index) is not int or not 0 <= index < len(blobs):
        raise ModelFileError("the saved state refers to a blob the file does not have")
    return blobs[index]


def _decode_bytes(node, blobs, depth):
    _expect_keys(node, {"bytes"}, "bytes value")
    return bytes(_blob(node["bytes"], blobs))


def _shape(node) -> tuple[int, ...]:
    shape = node["shape"]
    if (not isinstance(shape, list) or len(shape) > _MAX_NDIM
            or not all(type(n) is int and n >= 0 for n in shape)):
        raise ModelFileError("the saved state holds an array with a malformed shape")
    return tuple(shape)


def _decode_array(node, blobs, depth):
    _expect_keys(node, {"array", "dtype", "shape"}, "array")
    # Any JSON value may stand there; a list is not even hashable.
    if not isinstance(node["dtype"], str) or node["dtype"] not in _ARRAY_DTYPES:
        raise ModelFileError(f"the saved state holds an array of unsupported dtype {str(node['dtype'])[:20]!r}")
    dtype = np.dtype(node["dtype"])
    shape = _shape(node)
    raw = _blob(node["array"], blobs)
    if math.prod(shape) * dtype.itemsize != len(raw):
        raise ModelFileError("the saved state holds an array whose size does not match its shape")
    return np.frombuffer(raw, dtype=dtype).reshape(shape).astype(dtype.newbyteorder("="), copy=True)


def _decode_labels(node, blobs, depth):
    _expect_keys(node, {"labels", "shape"}, "label array")
    labels, shape = node["labels"], _shape(node)
    if not isinstance(labels, list) or not all(isinstance(v, str) for v in labels) \
            or len(labels) != math.prod(shape):
        raise ModelFileError("the saved state holds a malformed label array")
    out = np.empty(len(labels), dtype=object)
    out[:] = labels
    return out.reshape(shape)


_TAGS = {
    "float": _decode_float,
    "tuple": _decode_tuple,
    "dict": _decode_dict,
    "bytes": _decode_bytes,
    "array": _decode_array,
    "labels": _decode_labels,
}


def _one_line(error: BaseException) -> str:
    text = str(error).strip().splitlines()
    return text[0] if text else type(error).__name__


# ---- files --------------------------------------------------------------------


def load(path, classes=None):
    """Read a model file; see :func:`loads`. OSError for an unreadable file."""
    return loads(Path(path).read_bytes(), classes)
