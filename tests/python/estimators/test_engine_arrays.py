"""How norvale._engine reads the arrays it is handed.

Every engine function reads arrays through one buffer view. An array the
engine copies may have any strides and any numeric kind. An array it reads
or writes in place must be C-contiguous and of the exact kind. Anything else
raises a TypeError that names the argument.
"""
import numpy as np
import pytest

from norvale import _engine

NAN = np.nan
DONORS = np.array([[0.0, 1.0], [1.0, 3.0], [4.0, 9.0]])
TABLE = np.array([[0.9, NAN], [NAN, 8.0], [4.0, 9.0]])


def knn_fill(measure, out=None):
    out = np.empty((len(measure), 2)) if out is None else out
    _engine.knn_fill(measure, TABLE, DONORS, DONORS, np.zeros(2, np.int64), np.zeros(2),
                     out, 1, "uniform", "nan_euclidean")
    return out


@pytest.mark.parametrize("layout", [
    lambda a: np.asfortranarray(a),
    lambda a: a.astype(np.float32),
    lambda a: np.nan_to_num(a, nan=-1).astype(np.int64),
    lambda a: np.nan_to_num(a).astype(np.uint64),
    lambda a: np.repeat(a, 2, axis=1)[:, ::2],   # a strided view
    lambda a: a[::-1],                            # negative strides
], ids=["fortran", "float32", "int64", "uint64", "strided", "reversed"])
def test_copied_arrays_read_any_layout_and_kind(layout):
    measure = layout(TABLE)
    expected = knn_fill(np.ascontiguousarray(measure, dtype=np.float64))
    np.testing.assert_array_equal(knn_fill(measure), expected)


@pytest.mark.parametrize("measure, out, error, message", [
    (TABLE[0], None, TypeError, "argument 'measure' must be a 2-D numeric array"),
    (TABLE.astype(object), None, TypeError, "argument 'measure' must be a 2-D numeric array"),
    (TABLE, np.empty((3, 2)).T.copy().T, TypeError,
     "argument 'out' must be a 2-D writable C-contiguous float64 array"),
    (TABLE, np.empty((3, 2), np.float32), TypeError, "argument 'out' must be a 2-D writable"),
    (TABLE, np.empty((2, 2)), ValueError, "argument 'out' has the wrong shape"),
], ids=["one-dimensional", "objects", "out-fortran", "out-float32", "out-shape"])
def test_arrays_of_the_wrong_kind_name_the_argument(measure, out, error, message):
    with pytest.raises(error, match=message):
        knn_fill(measure, out)


def test_read_only_out_is_refused():
    out = np.empty((3, 2))
    out.flags.writeable = False
    with pytest.raises(TypeError, match="argument 'out' must be a 2-D writable"):
        knn_fill(TABLE, out)
